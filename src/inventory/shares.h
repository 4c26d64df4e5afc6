#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"
#include "platform/root.h"

namespace inventory {

// Every mounted network file system of /proc/mounts, in table order, with its size from `df`.
// Never fails: an unreadable table gives an empty list; a failing `df` leaves the sizes null.
std::vector<payload::NetworkShare> collectNetworkShares(
    const exec::Context& ctx, const platform::Root& root = platform::Root::system());

// True for the 17 network file-system type names (exact, lower case).
bool isNetworkFsType(std::string_view type);

// 1024-byte blocks to GB (2^30 bytes), unrounded.
double kbToGB(std::int64_t kb);

struct DfStats {
  double totalGB = 0;
  double usedGB = 0;
  double freeGB = 0;
};
// Sizes from `df -k MOUNTPOINT`; all 0 when the run fails or its output is not usable.
DfStats dfStats(const exec::Context& ctx, const std::string& mountPoint);
// Sizes from the first line after the header of `df -k` output; all 0 when it is missing or
// has fewer than 5 fields.
DfStats parseDfOutput(std::string_view output);

}  // namespace inventory
