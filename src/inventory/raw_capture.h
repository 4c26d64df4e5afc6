#pragma once
// Verbatim output of lscpu, lsblk and dmidecode for the backend to re-parse.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

// Runs each known tool named in `include` (any case, in order) and keeps its standard output,
// cut to `maxSizeKB` KB (5120 when below 1), under the lower-case name. Unknown entries and
// tools that fail leave no key; never fails, the map is empty when nothing was captured.
payload::TextMap collectRawInfo(const exec::Context& ctx, const std::vector<std::string>& include,
                                std::int64_t maxSizeKB);

// Keeps the first `limitBytes` bytes of `text`; a cut may fall inside a UTF-8 character.
std::string truncateOutput(std::string text, std::int64_t limitBytes);

}  // namespace inventory
