#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace bench {

payload::DiskResult runDiskBench(const exec::Context& ctx);

}  // namespace bench
