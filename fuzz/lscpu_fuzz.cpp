// The lscpu cache lines and the size texts they carry.
#include "fuzz_input.h"
#include "inventory/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  (void)inventory::parseLscpuCacheSizes(text);
  (void)inventory::parseCacheSize(text);
  return 0;
}
