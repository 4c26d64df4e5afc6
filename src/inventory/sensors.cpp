#include "inventory/sensors.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::SensorInfo collectSensors(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
