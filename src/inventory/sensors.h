#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

payload::SensorInfo collectSensors(const exec::Context& ctx);

}  // namespace inventory
