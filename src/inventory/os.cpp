#include "inventory/os.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::OSInfo collectOSInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
