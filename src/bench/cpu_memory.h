#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace bench {

payload::CPUResult runCPUBench(const exec::Context& ctx);
payload::MemResult runMemBench(const exec::Context& ctx);

}  // namespace bench
