/*
 * Splits a double's shortest round-trip scientific form into sign, digits and exponent, then lays
 * the digits out with a mantissa's point or as plain decimal.
 */
#include "payload/digits.h"

#include <charconv>
#include <string_view>

namespace payload {

ShortestDigits shortestDigits(double value) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  ShortestDigits d;
  d.negative = s[0] == '-';
  if (d.negative) s.remove_prefix(1);
  // d[.ddd]e[+-]x
  const std::size_t e = s.find('e');
  d.digits += s[0];
  if (e > 1) d.digits.append(s.substr(2, e - 2));
  // from_chars accepts a minus but no plus, so a '+' is stepped over: 1.5e+03 gives digits 15,
  // exponent 3.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), d.exponent);
  return d;
}

void appendMantissa(std::string& out, const ShortestDigits& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
}

void appendPlain(std::string& out, const ShortestDigits& d) {
  const int nd = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // Digits 12 with exponent -4 make point -3: three zeros, then 0.00012.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= nd) {
    // Digits 123 with exponent 4 make point 5: two zeros follow, 12300.
    out += d.digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
}

}  // namespace payload
