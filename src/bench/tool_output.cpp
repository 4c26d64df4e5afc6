/*
 * Pulls figures out of tool output with a regular expression and replaces unusable numbers by 0.
 */
#include "bench/tool_output.h"

#include <re2/re2.h>

#include <cmath>

#include "exec/values.h"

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
  // Text that does not parse becomes 0 here, so callers cannot tell it from a measured zero.
  return reportFigure(exec::parseReal(text).value_or(0));
}

double reportFigure(double value) {
  return std::isfinite(value) && std::fabs(value) <= 1e300 ? value : 0;
}

}  // namespace bench
