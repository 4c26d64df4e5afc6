#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

payload::GPUDetails collectGPUInfo(const exec::Context& ctx);
std::vector<payload::PCIInfo> collectPCIDevices(const exec::Context& ctx);
std::optional<std::vector<payload::USBInfo>> collectUSBDevices(const exec::Context& ctx);
payload::MotherboardInfo collectMotherboardInfo(const exec::Context& ctx);

}  // namespace inventory
