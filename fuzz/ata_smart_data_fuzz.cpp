// ATA SMART READ DATA, and the temperature read from its attributes.
#include "fuzz_input.h"
#include "platform/ata_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  auto attributes = platform::decodeAtaSmartData(bytes);
  if (attributes.ok()) (void)platform::ataTemperature(attributes.value());
  return 0;
}
