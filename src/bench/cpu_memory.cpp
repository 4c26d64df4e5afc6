#include "bench/cpu_memory.h"

namespace bench {

// Placeholder until this source is implemented.
payload::CPUResult runCPUBench(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

// Placeholder until this source is implemented.
payload::MemResult runMemBench(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace bench
