#include "inventory/cpu.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::CPUDetails collectCPUInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
