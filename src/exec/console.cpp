/*
 * Prints text to standard output by its length, needing no terminator.
 */
#include "exec/console.h"

#include <cstdio>

namespace exec {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace exec
