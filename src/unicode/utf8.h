#pragma once
// The one UTF-8 rule of the program: the JSON writer, the terminal escaping and the white-space
// trimming all decide with it what a valid character is. A leaf: it includes nothing of ours.
#include <cstddef>
#include <string_view>

namespace unicode {

// Length of the valid UTF-8 sequence that starts at p (`left` bytes readable, at least one);
// 0 when none starts there: a stray continuation byte, a cut sequence, an overlong form, a UTF-16
// surrogate or a value above U+10FFFF.
constexpr std::size_t utf8Length(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
  if (len == 0 || left < len) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  const unsigned char second = p[1];
  if ((c == 0xE0 && second < 0xA0) ||  // overlong
      (c == 0xED && second > 0x9F) ||  // surrogate
      (c == 0xF0 && second < 0x90) ||  // overlong
      (c == 0xF4 && second > 0x8F))    // above U+10FFFF
    return 0;
  return len;
}

inline std::size_t utf8Length(std::string_view text) {
  if (text.empty()) return 0;
  return utf8Length(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The code point of a sequence utf8Length accepted, `len` its length.
constexpr char32_t utf8Decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  char32_t v = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) v = (v << 6) | (p[i] & 0x3F);
  return v;
}

}  // namespace unicode
