#pragma once
// Small pure functions that turn tool output into payload numbers. They never fail: bad input
// gives a defined number.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace exec {

// The whole text as a base-10 integer: an optional "+" or "-", digits, nothing around them;
// nullopt for anything else or a value outside int64.
std::optional<std::int64_t> parseInt(std::string_view text);
// The whole text as a finite decimal real ("12", "-0.5", "+1e3", ".5"): nullopt for anything
// else, hexadecimal, infinities, NaN and values outside double's range included.
std::optional<double> parseReal(std::string_view text);

// The integer before the first space, trimmed; 0 when that is not a plain base-10 integer.
std::int64_t atoi(std::string_view text);
// Rounds to two decimals (halves away from zero) in double precision; NaN and infinities stay.
double round2(double value);
// Mean of the strictly positive values, 0 when there is none.
double averagePositive(std::initializer_list<double> values);
double maxFloat(double a, double b);
// The value of a JSON number node; 0 for anything else, a null pointer included.
double convertFloat(const nlohmann::json* node);

// Trims white space from both ends, Unicode white space included.
std::string_view trimSpace(std::string_view text);

}  // namespace exec
