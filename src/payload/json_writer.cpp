#include "payload/json_writer.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "payload/digits.h"
#include "unicode/utf8.h"

namespace payload {
namespace {

// How a literal writes each ASCII byte: as it is (len 0), or as this escape.
struct Escape {
  char text[6];
  unsigned char len;
};
constexpr auto kASCIIEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 0x80> t{};
  auto set = [&](unsigned char c, std::string_view e) {
    for (std::size_t k = 0; k < e.size(); ++k) t[c].text[k] = e[k];
    t[c].len = static_cast<unsigned char>(e.size());
  };
  auto unicode = [&](unsigned char c) {
    const char e[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    set(c, std::string_view(e, 6));
  };
  for (unsigned char c = 0; c < 0x20; ++c) unicode(c);
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('\b', "\\b");
  set('\f', "\\f");
  set('"', "\\\"");
  set('\\', "\\\\");
  // HTML-safe.
  unicode('<');
  unicode('>');
  unicode('&');
  return t;
}();

// 0: plain byte; 1: an ASCII byte with an escape; 2: start of a multi-byte sequence to check.
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = kASCIIEscapes[c].len != 0 ? 1 : 0;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// What an ASCII byte adds to the size of a literal.
constexpr auto kASCIIExtra = [] {
  std::array<unsigned char, 0x80> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = kASCIIEscapes[c].len != 0 ? kASCIIEscapes[c].len - 1 : 0;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when a byte of `w` is zero.
constexpr std::uint64_t anyZeroByte(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The printable ASCII bytes with an escape.
constexpr auto kEscapedPrintable = [] {
  std::array<unsigned char, 5> t{};
  std::size_t k = 0;
  for (int c = 0x20; c < 0x80; ++c) {
    if (kASCIIEscapes[c].len != 0) t[k++] = static_cast<unsigned char>(c);
  }
  return k == t.size() ? t : throw "kEscapedPrintable: wrong size";
}();

template <std::size_t... I>
constexpr std::uint64_t anyEscapedPrintable(std::uint64_t w, std::index_sequence<I...>) {
  return (anyZeroByte(w ^ (kEscapedPrintable[I] * kOnes)) | ...);
}

// Non-zero when one of the eight bytes of `w` is not plain for kClass: at or above 0x80, below
// 0x20, or a printable byte with an escape.
inline std::uint64_t anyNotPlain(std::uint64_t w) {
  // For a byte below 0x80, adding 0x60 to it sets its high bit exactly when it is 0x20 or more.
  const std::uint64_t control = ~((w & ~kHighs) + (0x80 - 0x20) * kOnes);
  return ((w | control) & kHighs) |
         anyEscapedPrintable(w, std::make_index_sequence<kEscapedPrintable.size()>());
}

// Eight bytes with the first one lowest, so that carries run from earlier bytes to later ones.
inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// How a literal writes the bytes from p (p[0] >= 0x80, `left` of them): `len` of them, as they
// are when `escape` is empty.
struct Sequence {
  size_t len;
  std::string_view escape;
};
// U+0080 to U+009F, the C1 controls (C2 80 to C2 9F): a terminal showing the document would act
// on them.
constexpr auto kC1Escapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::array<char, 6>, 0x20> t{};
  for (int k = 0; k < 0x20; ++k) t[k] = {'\\', 'u', '0', '0', kHex[(0x80 + k) >> 4], kHex[k & 15]};
  return t;
}();
inline Sequence multiByte(const unsigned char* p, size_t left) {
  const size_t len = unicode::utf8Length(p, left);
  if (len == 0) return {1, "\\ufffd"};
  if (len == 2 && p[0] == 0xC2 && p[1] < 0xA0) {
    const auto& e = kC1Escapes[p[1] - 0x80];
    return {2, std::string_view(e.data(), e.size())};
  }
  // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)
    return {3, p[2] == 0xA8 ? "\\u2028" : "\\u2029"};
  return {len, {}};
}

// Writes the literal of `text` at the cursor, which has Cursor::kSlack bytes to spare after its
// end: eight bytes are stored at once and the cursor moves over the plain ones among them.
void writeLiteral(Cursor& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::memcpy(out.at, p + i, 8);
      const std::uint64_t hit = anyNotPlain(load8(p + i));
      // The lowest bit set in `hit` is exact: it marks the first byte that is not plain.
      const size_t plain = hit == 0 ? 8 : static_cast<size_t>(std::countr_zero(hit)) / 8;
      if (!out.fits(plain)) return;
      out.at += plain;
      i += plain;
      if (plain == 8) continue;
    } else if (kClass[p[i]] == 0) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    if (p[i] < 0x80) {
      const Escape& e = kASCIIEscapes[p[i++]];
      out.append(e.text, e.len);
      continue;
    }
    const Sequence seq = multiByte(p + i, n - i);
    if (seq.escape.empty()) {
      out.append(text.data() + i, seq.len);
    } else {
      out += seq.escape;
    }
    i += seq.len;
  }
  out += '"';
}

// The size of the literal of `text`, as writeLiteral writes it: eight ASCII bytes at a time
// from the table of extra bytes, the others one sequence at a time.
std::size_t literalSize(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::size_t size = n + 2;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load8(p + i) & kHighs) == 0) {
      // Most blocks of a tool's output hold nothing to escape: the table only for the others.
      if (anyNotPlain(load8(p + i)) != 0) {
        for (size_t k = 0; k < 8; ++k) size += kASCIIExtra[p[i + k]];
      }
      i += 8;
    } else if (p[i] < 0x80) {
      size += kASCIIExtra[p[i++]];
    } else {
      const Sequence seq = multiByte(p + i, n - i);
      if (!seq.escape.empty()) size += seq.escape.size() - seq.len;
      i += seq.len;
    }
  }
  return size;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  const std::size_t size = literalSize(text);
  out.resize(at + size + Cursor::kSlack);
  Cursor c{.begin = out.data(), .at = out.data() + at, .end = out.data() + at + size};
  writeLiteral(c, text);
  out.resize(at + size);
}
void preferLargePages(char* p, std::size_t size) {
  constexpr std::uintptr_t kLarge = 2u << 20;
  if (size < 4 * kLarge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kLarge - 1);
  // Advice only: without transparent huge pages the call fails and nothing changes.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void appendJsonString(ByteCount& out, std::string_view text) { out.bytes += literalSize(text); }
void appendJsonString(Cursor& out, std::string_view text) { writeLiteral(out, text); }

void LongTexts::count(ByteCount& out, std::string_view text) {
  auto [it, added] = literals_.try_emplace(text.data(), Literal{.bytes = text.size(), .size = 0});
  if (added || it->second.bytes != text.size()) {
    it->second = {.bytes = text.size(), .size = literalSize(text)};
  }
  out.bytes += it->second.size;
}

void LongTexts::write(Cursor& out, std::string_view text) {
  auto it = literals_.find(text.data());
  if (it == literals_.end() || it->second.bytes != text.size()) {
    writeLiteral(out, text);
    return;
  }
  Literal& lit = it->second;
  if (lit.at != static_cast<std::size_t>(-1)) {
    // Written before, so lying wholly before the cursor.
    out.append(out.begin + lit.at, lit.size);
    return;
  }
  lit.at = static_cast<std::size_t>(out.at - out.begin);
  writeLiteral(out, text);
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

namespace {

// Numbers are short and few: formed in a string, then counted or copied.
template <typename Out>
void appendNumberAsText(Out& out, double value) {
  std::string digits;
  appendJsonNumber(digits, value);
  out += digits;
}

}  // namespace

void appendJsonNumber(ByteCount& out, double value) { appendNumberAsText(out, value); }
void appendJsonNumber(Cursor& out, double value) { appendNumberAsText(out, value); }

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

void appendJsonValue(Cursor& out, double value, std::string& error) {
  appendValue(out, value, error);
}
void appendJsonValue(ByteCount& out, double value, std::string& error) {
  appendValue(out, value, error);
}

}  // namespace payload
