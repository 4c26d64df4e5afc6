#include "payload/trace_line.h"

#include <cmath>

#include "payload/digits.h"

namespace payload {

std::string traceNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const ShortestDigits d = shortestDigits(value);
  std::string out = d.negative ? "-" : "";
  // Exponent form below 1e-4 and from 1e21 up; otherwise plain, as the usual %v does. The plain
  // form comes from the shortest digits, so large values do not print their exact binary
  // expansion (1.2345678901234568e20 is 123456789012345680000).
  if (d.exponent < -4 || d.exponent >= 21) {
    appendMantissa(out, d);
    out += 'e';
    out += d.exponent < 0 ? '-' : '+';
    const int a = d.exponent < 0 ? -d.exponent : d.exponent;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  appendPlain(out, d);
  return out;
}

}  // namespace payload
