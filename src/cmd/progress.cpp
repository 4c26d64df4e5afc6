/*
 * Builds one coloured progress line and writes it straight to standard output.
 */
#include "cmd/progress.h"

#include <fmt/format.h>

#include <cstdio>

namespace cmd {

std::string progressLine(int step, int total, const std::string& name, const std::string& status) {
  const char* colour = "\x1b[32m";
  // These two must match exactly, unlike the ERROR and FAIL tests.
  if (status == "WARN" || status == "SKIPPED") {
    colour = "\x1b[33m";
  } else if (status.find("ERROR") != std::string::npos || status.starts_with("FAIL")) {
    // A refused payload is a failure; it must not look like success.
    colour = "\x1b[31m";
  }
  // A name over 20 characters is not cut; it pushes the status right.
  return fmt::format("[{}/{}] {:<20} {}{}{}\n", step, total, name, colour, status, "\x1b[0m");
}

void printProgress(int step, int total, const std::string& name, const std::string& status) {
  std::string line = progressLine(step, total, name, status);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace cmd
