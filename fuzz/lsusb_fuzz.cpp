// lsusb device lines.
#include "fuzz_input.h"
#include "inventory/devices.h"

// Traps when the devices parsed from the text cannot be written as JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzinput::mustSerialise(inventory::parseUSBDevices(fuzzinput::text(data, size)));
  return 0;
}
