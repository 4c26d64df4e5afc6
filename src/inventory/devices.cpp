#include "inventory/devices.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::GPUDetails collectGPUInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

// Placeholder until this source is implemented.
std::vector<payload::PCIInfo> collectPCIDevices(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

// Placeholder until this source is implemented.
std::optional<std::vector<payload::USBInfo>> collectUSBDevices(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

// Placeholder until this source is implemented.
payload::MotherboardInfo collectMotherboardInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
