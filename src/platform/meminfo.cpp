/*
 * Turns the kernel's memory table into byte counts. virtualMemory reads the text through a Root
 * and hands it to parseMeminfo, which collects the readable lines into a map before it picks any
 * figure, so line order does not matter.
 */
#include "platform/meminfo.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "exec/text.h"
#include "exec/values.h"

namespace platform {

exec::Result<VirtualMemory> parseMeminfo(std::string_view text) {
  // Each line is "Key:   <number> kB" (or a bare number for the page counts).
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for (std::string_view line : exec::splitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = exec::trimSpace(line.substr(colon + 1));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // A value that does not start with a number drops its line, so an unreadable MemTotal ends up
    // as a missing one.
    if (ec != std::errc()) continue;
    std::string_view unit = exec::trimSpace(std::string_view(p, value.data() + value.size() - p));
    std::uint64_t factor = unit == "kB" ? 1024 : 1;
    // "Shmem: 16 kB" is stored as 16384. emplace keeps the first of two lines with the same key.
    kb.emplace(std::string(line.substr(0, colon)), v * factor);
  }
  auto get = [&](std::string_view key) -> std::uint64_t {
    auto it = kb.find(key);
    return it == kb.end() ? 0 : it->second;
  };
  if (kb.find("MemTotal") == kb.end()) {
    return exec::Result<VirtualMemory>::failure("no MemTotal line in /proc/meminfo");
  }
  VirtualMemory m;
  m.total = get("MemTotal");
  if (kb.find("MemAvailable") != kb.end()) {
    m.available = get("MemAvailable");
  } else {
    m.available = get("MemFree") + get("Buffers") + get("Cached") + get("SReclaimable");
  }
  // The cap keeps the unsigned subtraction below from wrapping: total 1000 and available 1200 give
  // available 1000, used 0.
  m.available = std::min(m.available, m.total);
  m.used = m.total - m.available;
  m.shared = get("Shmem");
  return exec::Result<VirtualMemory>::success(m);
}

exec::Result<VirtualMemory> virtualMemory(const Root& root) {
  auto text = root.readFile(kProcMeminfo);
  if (!text.ok()) return exec::Result<VirtualMemory>::failure(text.error());
  return parseMeminfo(text.value());
}

}  // namespace platform
