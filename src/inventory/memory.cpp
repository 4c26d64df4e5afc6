#include "inventory/memory.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::RAMDetails collectRAMInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
