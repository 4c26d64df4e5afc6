#include "exec/values.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "unicode/utf8.h"

namespace exec {
namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 character starting at s[i]; size 0 when the bytes there are not valid (an
// overlong or surrogate form is no character, so it is never taken for white space).
char32_t decodeAt(std::string_view s, size_t i, size_t& size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size = unicode::utf8Length(p, s.size() - i);
  return size == 0 ? 0 : unicode::utf8Decode(p, size);
}

// The start of the UTF-8 character that ends at s[end-1].
size_t lastCharStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t size;
  while (!s.empty()) {
    char32_t c = decodeAt(s, 0, size);
    if (size == 0 || !isUnicodeSpace(c)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    size_t start = lastCharStart(s, s.size());
    char32_t c = decodeAt(s, start, size);
    if (size == 0 || start + size != s.size() || !isUnicodeSpace(c)) break;
    s.remove_suffix(size);
  }
  return s;
}

namespace {

// Drops one leading "+" (from_chars takes only "-"); false when a second sign follows it or
// nothing does.
bool dropPlus(std::string_view& text) {
  if (!text.starts_with('+')) return true;
  text.remove_prefix(1);
  return !text.empty() && text[0] != '+' && text[0] != '-';
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view text) {
  if (!dropPlus(text) || text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parseReal(std::string_view text) {
  if (!dropPlus(text) || text.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::int64_t atoi(std::string_view text) {
  return parseInt(trimSpace(text.substr(0, text.find(' ')))).value_or(0);
}

double round2(double value) {
  if (std::isnan(value) || std::isinf(value)) return value;
  return std::round(value * 100) / 100;
}

double averagePositive(std::initializer_list<double> values) {
  double sum = 0;
  int count = 0;
  for (double v : values) {
    if (v > 0) {
      sum += v;
      ++count;
    }
  }
  return count == 0 ? 0 : sum / count;
}

double maxFloat(double a, double b) { return a > b ? a : b; }

double convertFloat(const nlohmann::json* node) {
  if (node == nullptr || !node->is_number()) return 0;
  return node->get<double>();
}

}  // namespace exec
