// ethtool NAME (speed, wake-on) and ethtool -i NAME (driver).
#include "fuzz_input.h"
#include "inventory/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  (void)inventory::parseEthtoolSettings(text);
  (void)inventory::parseEthtoolDriver(text);
  return 0;
}
