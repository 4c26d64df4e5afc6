#pragma once
// The shortest decimal digits of a double, shared by the JSON and the trace number forms so the
// two cannot disagree on a value's digits.
#include <string>

namespace payload {

// value = (negative ? -1 : 1) * 0.<digits> * 10^(exponent + 1): the first digit stands for
// 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // the shortest digits that read back as the same double, e.g. "12345"
  int exponent = 0;
};

// The digits of a finite, non-zero value.
ShortestDigits shortestDigits(double value);

// Appends the digits as d[.ddd] (the mantissa of an exponent form), without the sign.
void appendMantissa(std::string& out, const ShortestDigits& d);
// Appends the digits without an exponent ("0.00012", "12300", "1.5"), without the sign.
void appendPlain(std::string& out, const ShortestDigits& d);

}  // namespace payload
