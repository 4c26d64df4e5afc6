// ATA IDENTIFY DEVICE data.
#include "fuzz_input.h"
#include "platform/ata_commands.h"

// Drops the decoded result, so only a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  (void)platform::decodeAtaIdentify(bytes);
  return 0;
}
