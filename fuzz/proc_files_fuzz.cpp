// /proc/cpuinfo, /proc/meminfo and /proc/uptime texts.
#include "fuzz_input.h"
#include "platform/cpuinfo.h"
#include "platform/host.h"
#include "platform/meminfo.h"

// Gives the same whole text to three independent parsers, whichever format it resembles, and drops
// their results, so only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  (void)platform::parseCpuinfo(text);
  (void)platform::parseMeminfo(text);
  (void)platform::parseUptimeSeconds(text);
  return 0;
}
