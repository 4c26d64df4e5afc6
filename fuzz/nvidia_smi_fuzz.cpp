// nvidia-smi --format=csv,noheader,nounits output.
#include "fuzz_input.h"
#include "inventory/devices.h"
#include "payload/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  payload::GPUDetails gpu;
  inventory::parseNvidiaSmi(fuzzinput::text(data, size), gpu);
  (void)payload::JsonWriter::write(gpu);
  return 0;
}
