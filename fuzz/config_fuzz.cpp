// The YAML configuration decoder on any document.
#include "config/decode.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)config::decodeConfig(fuzzinput::text(data, size));
  return 0;
}
