#include "bench/disk.h"

namespace bench {

// Placeholder until this source is implemented.
payload::DiskResult runDiskBench(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace bench
