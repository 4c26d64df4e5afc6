// SCSI sense data (REQUEST SENSE answers and the sense of failed commands).
#include "fuzz_input.h"
#include "platform/scsi_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzzinput::bytes(data, size);
  if (auto sense = platform::decodeSense(bytes); sense) {
    (void)platform::describeFailurePrediction(sense->asc, sense->ascq);
  }
  return 0;
}
