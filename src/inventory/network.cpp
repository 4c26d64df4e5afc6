#include "inventory/network.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::NetworkDetails collectNetworkInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
