// /proc/mounts lines, and the lookups the benchmark directory choice makes in them.
#include "bench/bench_dir.h"
#include "fuzz_input.h"
#include "platform/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  auto table = bench::parseMountTable(text);
  (void)bench::findMountForPath("/var/tmp/bench-client", table);
  for (const bench::mountEntry& entry : table) {
    (void)bench::isPhysicalMount(entry);
    (void)bench::findMountForPath(entry.MountPoint + "/x/../y", table);
  }
  (void)bench::cleanPath(text);
  (void)bench::decodeMountField(text);
  // The same line parser serves the network shares.
  (void)platform::parseMountsLine(text);
  return 0;
}
