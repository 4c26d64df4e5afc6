#include "bench/tool_output.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace bench {

bool firstCapture(std::string_view text, const re2::RE2& re, std::string_view* capture) {
  re2::StringPiece piece;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &piece)) {
    return false;
  }
  *capture = std::string_view(piece.data(), piece.size());
  return true;
}

double parseDecimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end) return 0;
  return reportFigure(value);
}

double reportFigure(double value) {
  return std::isfinite(value) && std::fabs(value) <= 1e300 ? value : 0;
}

}  // namespace bench
