#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

payload::TextMap collectRawInfo(const exec::Context& ctx, const std::vector<std::string>& include, std::int64_t maxSizeKB);

}  // namespace inventory
