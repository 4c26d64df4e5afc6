// nvidia-smi --format=csv,noheader,nounits output.
#include "fuzz_input.h"
#include "inventory/devices.h"

// Fills a fresh GPU record from the text and traps if it cannot be serialised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  payload::GPUDetails gpu;
  inventory::parseNvidiaSmi(fuzzinput::text(data, size), gpu);
  fuzzinput::mustSerialise(gpu);
  return 0;
}
