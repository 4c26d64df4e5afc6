// The SCSI Unit Serial Number VPD page (80h).
#include "fuzz_input.h"
#include "platform/scsi_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  (void)platform::decodeUnitSerialNumber(bytes);
  return 0;
}
