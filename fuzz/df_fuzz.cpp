// df -k output of a network share.
#include "fuzz_input.h"
#include "inventory/shares.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)inventory::parseDfOutput(fuzzinput::text(data, size));
  return 0;
}
