#include "payload/trace_line.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace payload {

std::string traceNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // Exponent form below 1e-4 and from 1e21 up; otherwise plain, as the usual %v does.
  if (exp < -4 || exp >= 21) {
    std::string out(s.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Plain form from the shortest digits, so large values do not print their exact binary
  // expansion (1.2345678901234568e20 is 123456789012345680000).
  bool neg = s[0] == '-';
  std::string digits(1, s[neg ? 1 : 0]);
  if (e > (neg ? 2u : 1u)) digits.append(s.substr(neg ? 3 : 2, e - (neg ? 3 : 2)));
  std::string out = neg ? "-" : "";
  int point = exp + 1;
  int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= nd) {
    out += digits + std::string(static_cast<size_t>(point - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace payload
