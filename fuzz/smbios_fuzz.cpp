// The SMBIOS entry point and table, then what the memory collector reads from them. Input: one
// byte giving the entry point's length, the entry point, then the table.
#include "fuzz_input.h"
#include "inventory/memory.h"
#include "platform/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  size_t epLength = std::min<size_t>(data[0], size - 1);
  auto entryPoint = fuzzinput::bytes(data + 1, epLength);
  auto table = fuzzinput::bytes(data + 1 + epLength, size - 1 - epLength);
  auto info = platform::parseSmbios(entryPoint, table);
  if (!info.ok()) return 0;
  (void)info.value().text();
  (void)inventory::parseSMBIOSPhysicalMemoryArray(info.value());
  for (const platform::SmbiosStructure& s : info.value().structures) {
    for (size_t i = 0; i < s.formatted.size(); ++i) {
      (void)platform::smbiosString(s, s.formatted[i]);
    }
  }
  auto devices = platform::memoryDevices(info.value());
  if (!devices.ok()) return 0;
  for (const platform::MemoryDevice& d : devices.value()) {
    (void)platform::memoryTypeText(d.memoryType);
    (void)platform::formFactorText(d.formFactor);
    (void)platform::typeDetailText(d.typeDetail);
    (void)inventory::memoryRank(d.attributes);
  }
  return 0;
}
