#pragma once
// Rules on device names alone, shared by the storage inventory and the benchmark directory
// choice. Nothing is looked up on the system.
#include <string>

namespace platform {

// True for the path of a physical disk: "/dev/" followed by one of the physical name prefixes.
bool isPhysicalDevice(const std::string& device);
// True for a device that is never inventoried (loop, ram, floppy, optical, mapper, nbd, none).
bool isIgnoredDevice(const std::string& device);

}  // namespace platform
