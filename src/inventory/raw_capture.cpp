/*
 * Runs hardware listing tools on request and keeps their output as text under a size limit. A
 * requested name only selects a row of the table in findTool; the command and its arguments come
 * from that row, so request text never enters a command line.
 */
#include "inventory/raw_capture.h"

#include <cctype>
#include <limits>

#include "exec/runner.h"
#include "exec/text.h"

namespace inventory {

namespace {

constexpr std::int64_t kDefaultLimitKB = 5120;

struct RawTool {
  const char* name;
  std::vector<std::string> args;
};

// The table is static, so the returned pointer stays valid; null means an unknown name.
const RawTool* findTool(const std::string& lowerName) {
  static const RawTool kTools[] = {
      {.name = "lscpu", .args = {}},
      {.name = "lsblk", .args = {"-a"}},
      {.name = "dmidecode", .args = {"-t", "0,1,2,16,17"}},
  };
  for (const auto& t : kTools) {
    if (lowerName == t.name) return &t;
  }
  return nullptr;
}

}  // namespace

std::string truncateOutput(std::string text, std::int64_t limitBytes) {
  // A negative limit leaves the text whole.
  if (limitBytes >= 0 && text.size() > static_cast<std::uint64_t>(limitBytes)) {
    text.resize(static_cast<std::size_t>(limitBytes));
  }
  return text;
}

payload::TextMap collectRawInfo(const exec::Context& ctx, const std::vector<std::string>& include,
                                std::int64_t maxSizeKB) {
  // A request of 0 becomes 5120 KB, which is 5242880 bytes.
  std::int64_t kb = maxSizeKB >= 1 ? maxSizeKB : kDefaultLimitKB;
  // A limit too large to count in bytes cannot cut anything.
  std::int64_t limit = kb > std::numeric_limits<std::int64_t>::max() / 1024
                           ? std::numeric_limits<std::int64_t>::max()
                           : kb * 1024;
  payload::TextMap raw;
  for (const auto& entry : include) {
    std::string name = exec::lowerASCII(entry);
    const RawTool* tool = findTool(name);
    if (!tool) continue;
    auto out = exec::safeRun(ctx, tool->name, tool->args);
    if (!out) continue;
    // "LSCPU" and "lscpu" share one key, so a repeated entry runs the tool again and replaces the
    // earlier text.
    raw[name] = truncateOutput(std::move(out).value(), limit);
  }
  return raw;
}

}  // namespace inventory
