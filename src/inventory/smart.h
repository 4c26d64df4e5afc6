#pragma once
// SMART annotation: completes one storage device record with what the drive itself reports.
#include <functional>
#include <string>

#include "exec/result.h"
#include "payload/records.h"
#include "platform/smart_reader.h"

namespace inventory {

// Opens a drive for the SMART reader; the program uses platform::openSmartDevice.
using SmartOpener = std::function<exec::Result<platform::SmartHandle>(const std::string& path)>;

// Sets smart_health ("UNAVAILABLE", "PASSED" or "FAILED: <reason>"), temperature_c, and the
// identity the drive reports (vendor only when still empty). Does nothing for a null record or
// one without a name. Never fails: each lost step is a trace line.
void annotateSmartDevice(payload::StorageDevice* device,
                         const SmartOpener& open = platform::openSmartDevice);

// The first white-space-separated word of `model`; empty for an empty or all-blank model.
std::string guessVendorFromModel(const std::string& model);

}  // namespace inventory
