#pragma once
// Reading figures out of tool output text: shared by the sysbench and ping readers.
#include <string_view>

namespace re2 {
class RE2;
}

namespace bench {

// The first capture group of the leftmost match of `re` anywhere in `text`; false without a
// match. The capture points into `text`.
bool firstCapture(std::string_view text, const re2::RE2& re, std::string_view* capture);

// Parses a run of digits and dots as a double; 0 unless the whole text is one decimal number
// that reportFigure keeps ("1.2.3", "." and an out-of-range run of digits all give 0).
double parseDecimal(std::string_view text);

// A figure of a tool's report as the results can carry it: 0 unless finite and at most 1e300 in
// magnitude. No measurement comes near; a larger figure rounded to two decimals (or added to
// another) becomes an infinity, and a payload holding one cannot be written at all.
double reportFigure(double value);

}  // namespace bench
