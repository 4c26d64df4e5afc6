#pragma once
// Hardware-monitoring readings from libsensors, with the kernel's thermal zones as a second
// source for the CPU and disk temperatures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "exec/result.h"
#include "payload/records.h"
#include "platform/root.h"

namespace inventory {

// Every libsensors reading (sorted by chip name, then label), the first CPU temperature and the
// disk temperatures, completed from /sys/class/thermal. Never fails: when libsensors cannot be
// set up only the thermal-zone data remain (and one trace line says why).
payload::SensorInfo collectSensors(const exec::Context& ctx);

// Initialises libsensors on the first call in the process and gives that outcome on every call;
// a failure ("Can't configure libsensors") is kept and never retried.
exec::Status ensureSensorsInitialized();

// Adds a CPU temperature (when still absent) and disk temperatures from the thermal zones under
// `root`; entries whose "type" or "temp" cannot be read, and zero readings, are skipped.
void fillThermalFallback(payload::SensorInfo& info,
                         const platform::Root& root = platform::Root::system());

// True for a CPU temperature: label with "cpu"/"package" (any case), or chip type with
// "core"/"cpu". `chipType` is already in lower case.
bool isCpuSensor(std::string_view chipType, std::string_view label);
// True for a disk temperature: label with "nvme"/"disk"/"ssd" (any case), or chip type with
// "nvme"/"sata". `chipType` is already in lower case.
bool isDiskSensor(std::string_view chipType, std::string_view label);

// The payload's type text of a libsensors feature type number ("temperature", "fan", ...,
// "sensortype(N)" for a number it does not know).
std::string sensorTypeText(int featureType);

}  // namespace inventory
