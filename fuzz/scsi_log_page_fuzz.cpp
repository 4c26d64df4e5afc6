// The SCSI log pages of the health read: Supported Log Pages, Informational Exceptions and
// Temperature, each decoder given every input (a page of another code must fail, not misread).
#include "fuzz_input.h"
#include "platform/scsi_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  (void)platform::decodeSupportedLogPages(bytes);
  if (auto ie = platform::decodeInformationalExceptions(bytes); ie) {
    (void)platform::describeFailurePrediction(ie->asc, ie->ascq);
  }
  (void)platform::decodeTemperatureLogPage(bytes);
  return 0;
}
