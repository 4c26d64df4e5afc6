#pragma once
// The client's lines on standard output.
#include <string_view>

namespace exec {

// Writes `text` to standard output and flushes it, so that each line shows as soon as it is
// printed and in order with what the tools and the debug trace print. A failed write is ignored:
// a progress line that cannot be shown must not stop the run.
void printOut(std::string_view text);

}  // namespace exec
