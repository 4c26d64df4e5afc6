#pragma once
// Splitting and case helpers shared by the tool-output parsers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "unicode/utf8.h"

namespace exec {

// Splits at every `sep`, keeping at most `limit` pieces (the last keeps the rest; 0: no limit).
// An empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t limit = 0);
// The lines of a text, split at "\n" (a final line end gives a last, empty line).
std::vector<std::string_view> splitLines(std::string_view text);
// Blank-separated fields; runs of spaces, tabs and line ends count as one separator.
std::vector<std::string_view> fields(std::string_view text);
// The text without the ASCII white space (space, tab, line ends, vertical tab, form feed) at
// either end: what protocols such as HTTP allow around a value (trimSpace also takes Unicode's).
std::string_view trimBlank(std::string_view text);
// ASCII letters in lower case; other bytes unchanged.
std::string lowerASCII(std::string_view text);
// The first non-blank line of a tool's message, trimmed and cut (never inside a UTF-8 sequence,
// then marked "…") to a length that fits one output line; empty when there is none.
std::string firstLine(std::string_view text);

// Text from outside (a hostname, an SSID, a configuration key, a tool's error line) as it may be
// written to a terminal or debug.log: C0 controls but tab (and "\n" with `keepLineEnds`), DEL,
// C1 controls and bytes that are not valid UTF-8 become \xNN; all else is unchanged.
std::string shownSafely(std::string_view text, bool keepLineEnds = false);
// shownSafely, written to an output iterator (no copy of a large text).
template <typename Out>
Out writeShown(Out out, std::string_view text, bool keepLineEnds = false);
// "[a b c]": the list form of the "Exec:" trace.
std::string listText(const std::vector<std::string>& items);
// The text with the password of every URL "scheme://user:password@host" written "xxxxx".
std::string redactCredentials(std::string_view text);

template <typename Out>
Out writeShown(Out out, std::string_view text, bool keepLineEnds) {
  constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](unsigned char c) {
    for (char h : {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]}) *out++ = h;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && !(keepLineEnds && c == '\n')) || c == 0x7F) {
        hex(c);
      } else {
        *out++ = static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = unicode::utf8Length(text.substr(i));
    // C2 80 to C2 9F: the C1 controls U+0080 to U+009F (CSI, OSC, ...).
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (len == 0 || c1) {
      hex(c);
      if (c1) hex(static_cast<unsigned char>(text[i + 1]));
      i += c1 ? 2 : 1;
      continue;
    }
    for (std::size_t k = 0; k < len; ++k) *out++ = text[i + k];
    i += len;
  }
  return out;
}

}  // namespace exec
