#include "inventory/shares.h"

namespace inventory {

// Placeholder until this source is implemented.
std::vector<payload::NetworkShare> collectNetworkShares(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
