// The dmidecode texts: processor speeds (-t 4), base board (-t 2) and BIOS (-t 0).
#include "fuzz_input.h"
#include "inventory/cpu.h"
#include "inventory/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  // MHz, given in GHz rounded to two decimals.
  fuzzinput::mustRoundFinite(
      inventory::parseDMIDecodeSpeed(text, inventory::dmidecodeCurrentSpeedRE) / 1000);
  fuzzinput::mustRoundFinite(inventory::parseDMIDecodeSpeed(text, inventory::dmidecodeMaxSpeedRE) /
                             1000);
  payload::MotherboardInfo board;
  inventory::parseBaseBoard(text, board);
  inventory::parseBIOS(text, board);
  fuzzinput::mustSerialise(board);
  return 0;
}
