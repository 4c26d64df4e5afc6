// os-release text, alone and beside a distribution version file. The input is split at its
// first NUL byte: os-release before, the version file after.
#include "fuzz_input.h"
#include "inventory/os.h"
#include "platform/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  (void)inventory::parseOsRelease(text);
  size_t split = text.find('\0');
  std::string_view osRelease = text.substr(0, split);
  std::string_view versionFile = split == text.npos ? "" : text.substr(split + 1);
  (void)platform::parsePlatform(osRelease, versionFile);
  return 0;
}
