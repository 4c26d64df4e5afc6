// sysbench cpu and memory reports.
#include "bench/cpu_memory.h"
#include "fuzz_input.h"

// Runs both report parsers on one text and traps if doubling and rounding any of the three figures
// gives infinity or NaN.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  bench::SysbenchCPURun run = bench::parseSysbenchCPU(text);
  fuzzinput::mustRoundFinite(run.events_per_sec);
  fuzzinput::mustRoundFinite(run.total_time_s);
  fuzzinput::mustRoundFinite(bench::parseSysbenchMemory(text));
  return 0;
}
