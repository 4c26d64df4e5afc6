#include "bench/network.h"

namespace bench {

// Placeholder until this source is implemented.
payload::NetResult runNetBench(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace bench
