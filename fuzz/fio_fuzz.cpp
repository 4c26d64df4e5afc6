// The fio --output-format=json report, merged into direct rates, and the JSON writer over the
// result.
#include <string>

#include "bench/direct_file.h"
#include "bench/disk.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzzinput::text(data, size));
  auto row = bench::applyFioReport(text, bench::DirectDiskMetrics{.WriteMBs = 120, .ReadMBs = 80});
  fuzzinput::mustSerialise(row);
  return 0;
}
