// NVMe Identify Controller data.
#include "fuzz_input.h"
#include "platform/nvme_commands.h"

// Inputs of any length reach the decoder, even empty ones, and its result is dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  (void)platform::decodeNvmeIdentifyController(bytes);
  return 0;
}
