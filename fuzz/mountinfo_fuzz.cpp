// /proc/PID/mountinfo lines, and the choice of the partitions the inventory keeps. Device links
// and names are looked up under an empty root.
#include "fuzz_input.h"
#include "inventory/storage.h"
#include "platform/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::Root kEmptyRoot("/nonexistent-fuzz-root");
  std::string_view text = fuzzinput::text(data, size);
  (void)platform::decodeOctalEscapes(text);
  auto mounts = platform::parseMountinfo(text, kEmptyRoot);
  if (!mounts.ok()) return 0;
  for (const platform::Mount& m : mounts.value()) (void)inventory::shouldSkipPartition(m);
  return 0;
}
