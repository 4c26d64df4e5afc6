#pragma once
// Splitting and case helpers shared by the tool-output parsers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace exec {

// Splits at every `sep`, keeping at most `limit` pieces (the last keeps the rest; 0: no limit).
// An empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t limit = 0);
// The lines of a text, split at "\n" (a final line end gives a last, empty line).
std::vector<std::string_view> splitLines(std::string_view text);
// Blank-separated fields; runs of spaces, tabs and line ends count as one separator.
std::vector<std::string_view> fields(std::string_view text);
// ASCII letters in lower case; other bytes unchanged.
std::string lowerASCII(std::string_view text);
// The first non-blank line of a tool's message, trimmed and cut (never inside a UTF-8 sequence,
// then marked "…") to a length that fits one output line; empty when there is none.
std::string firstLine(std::string_view text);

}  // namespace exec
