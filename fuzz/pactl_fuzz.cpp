// pactl info.
#include "fuzz_input.h"
#include "inventory/audio.h"

// Traps if what the parser returns cannot be written as JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzinput::mustSerialise(inventory::parsePactlInfo(fuzzinput::text(data, size)));
  return 0;
}
