// The lsblk -J document, and the storage records made from its disks.
#include "fuzz_input.h"
#include "inventory/lsblk.h"
#include "inventory/smart.h"
#include "inventory/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = inventory::parseLsblkOutput(fuzzinput::text(data, size));
  if (!entries.ok()) return 0;
  inventory::DeviceMap devices;
  for (const inventory::LsblkDevice& entry : entries.value()) {
    inventory::addLsblkDevice(entry, devices);
    (void)inventory::guessVendorFromModel(entry.model);
  }
  for (const auto& [path, device] : devices) fuzzinput::mustSerialise(device);
  return 0;
}
