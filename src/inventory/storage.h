#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

payload::StorageDetails collectStorageInfo(const exec::Context& ctx);

// True for the path of a physical disk: "/dev/" followed by one of the physical name prefixes.
bool isPhysicalDevice(const std::string& device);
// True for a device that is never inventoried (loop, ram, floppy, optical, mapper, nbd, none).
bool isIgnoredDevice(const std::string& device);

}  // namespace inventory
