// lspci -mm device lines.
#include "fuzz_input.h"
#include "inventory/devices.h"
#include "payload/json_writer.h"

// Parses the text and writes the devices as JSON; a failed write does not trap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)payload::JsonWriter::write(inventory::parsePCIDevices(fuzzinput::text(data, size)));
  return 0;
}
