// The iperf3 -J report reader, and the JSON writer over what it gives.
#include "bench/network.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto report = bench::parseIperf3Report(fuzzinput::text(data, size));
  if (report) fuzzinput::mustSerialise(*report);
  return 0;
}
