#include "payload/json_writer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "payload/digits.h"

namespace payload {
namespace {

// The printable ASCII characters that are escaped; every byte below 0x20 is too.
constexpr char kEscapedASCII[] = {'"', '\\', '<', '>', '&'};

// 0: plain byte; 1: needs an escape; 2: start of a multi-byte sequence to check.
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (char c : kEscapedASCII) t[static_cast<unsigned char>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is zero (exact for the first such byte, which is all
// that is asked: any bit means "look at these eight bytes one by one").
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The first index from `i` whose byte kClass does not mark plain, eight bytes at a time (the
// byte-wise loop then takes the rest): most of a tool's output is plain ASCII.
size_t skipPlain(const unsigned char* p, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte at or above 0x80, or below 0x20 ...
    std::uint64_t hit = (w | ((w & ~kHighs) + (0x80 - 0x20) * kOnes)) ^ kHighs;
    hit = (w & kHighs) | (hit & kHighs);
    // ... or one of the escaped characters.
    for (char c : kEscapedASCII) hit |= zeroBytes(w ^ (static_cast<unsigned char>(c) * kOnes));
    if (hit != 0) break;
  }
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (at most `left` bytes), 0 when invalid.
size_t validSequence(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

template <typename Out>
void appendString(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    unsigned char cls = kClass[p[i]];
    if (cls == 0) {
      i = skipPlain(p, i + 1, n);
      while (i < n && kClass[p[i]] == 0) ++i;
      continue;
    }
    if (cls == 2) {
      size_t len = validSequence(p + i, n - i);
      // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        out.append(text.data() + run, i - run);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else if (len != 0) {
        i += len;
      } else {
        out.append(text.data() + run, i - run);
        out += "\\ufffd";
        ++i;
        run = i;
      }
      continue;
    }
    out.append(text.data() + run, i - run);
    unsigned char c = p[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) { appendString(out, text); }
void appendJsonString(ByteCount& out, std::string_view text) { appendString(out, text); }

void LongTexts::count(ByteCount& out, std::string_view text) {
  auto [it, added] = sizes_.try_emplace(text.data(), Size{text.size(), 0});
  if (added || it->second.bytes != text.size()) {
    ByteCount literal;
    appendString(literal, text);
    it->second = {text.size(), literal.bytes};
  }
  out.bytes += it->second.literal;
}

void LongTexts::write(std::string& out, std::string_view text) const {
  auto it = sizes_.find(text.data());
  if (it == sizes_.end() || it->second.bytes != text.size() ||
      it->second.literal != text.size() + 2) {
    appendString(out, text);
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

void appendJsonNumber(std::string& out, double value) {
  if (value == 0) {
    out += '0';
    return;
  }
  const ShortestDigits d = shortestDigits(value);
  if (d.negative) out += '-';
  const double mag = std::fabs(value);
  if (mag < 1e-6 || mag >= 1e21) {
    appendMantissa(out, d);
    out += 'e';
    out += d.exponent < 0 ? '-' : '+';
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return;
  }
  appendPlain(out, d);
}

void appendJsonNumber(ByteCount& out, double value) {
  std::string digits;
  appendJsonNumber(digits, value);
  out += digits;
}

namespace {

template <typename Out>
void appendValue(Out& out, double d, std::string& error) {
  if (!std::isfinite(d)) {
    if (error.empty())
      error = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                          : d > 0       ? "+Inf"
                                                                        : "-Inf");
    out += '0';
    return;
  }
  appendJsonNumber(out, d);
}

}  // namespace

void appendJsonValue(std::string& out, double value, std::string& error) {
  appendValue(out, value, error);
}
void appendJsonValue(ByteCount& out, double value, std::string& error) {
  appendValue(out, value, error);
}

}  // namespace payload
