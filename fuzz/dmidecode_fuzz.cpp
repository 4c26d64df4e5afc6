// The dmidecode texts: processor speeds (-t 4), base board (-t 2) and BIOS (-t 0).
#include "fuzz_input.h"
#include "inventory/cpu.h"
#include "inventory/devices.h"
#include "payload/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  (void)inventory::parseDMIDecodeSpeed(text, inventory::dmidecodeCurrentSpeedRE);
  (void)inventory::parseDMIDecodeSpeed(text, inventory::dmidecodeMaxSpeedRE);
  payload::MotherboardInfo board;
  inventory::parseBaseBoard(text, board);
  inventory::parseBIOS(text, board);
  (void)payload::JsonWriter::write(board);
  return 0;
}
