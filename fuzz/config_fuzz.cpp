// The YAML configuration decoder on any document, and on any two read one over the other (a base
// and a drop-in: the input split at its first NUL byte).
#include <string_view>

#include "config/decode.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzinput::text(data, size);
  (void)config::decodeConfig(text);
  if (const auto cut = text.find('\0'); cut != std::string_view::npos) {
    (void)config::decodeLayers({{.name = "base", .text = text.substr(0, cut)},
                                {.name = "drop-in", .text = text.substr(cut + 1), .named = true}});
  }
  return 0;
}
