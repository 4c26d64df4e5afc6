// ping -c 1 output.
#include "bench/network.h"
#include "fuzz_input.h"

// Traps if twice the parsed time, rounded to two decimals, is not finite.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzinput::mustRoundFinite(bench::parsePingTime(fuzzinput::text(data, size)));
  return 0;
}
