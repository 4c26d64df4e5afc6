// Sense data of ATA PASS-THROUGH, and the SMART status read from its registers.
#include "fuzz_input.h"
#include "platform/ata_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  auto registers = platform::decodeAtaStatusSense(bytes);
  if (registers) (void)platform::decodeAtaSmartStatus(*registers);
  return 0;
}
