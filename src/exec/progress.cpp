#include "exec/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "exec/console.h"

namespace exec {
namespace {

bool g_colour = false;

}  // namespace

bool colourWanted(int fd) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(fd) == 1;
}

void setColour(bool on) { g_colour = on; }

std::string progressLine(int step, int total, const std::string& name, const std::string& status,
                         bool colour) {
  if (!colour) return fmt::format("[{}/{}] {:<20} {}\n", step, total, name, status);
  const char* code = "\x1b[32m";
  if (status == "WARN" || status == "SKIPPED") {
    code = "\x1b[33m";
  } else if (status.find("ERROR") != std::string::npos || status.starts_with("FAIL")) {
    // A refused payload is a failure; it must not look like success.
    code = "\x1b[31m";
  }
  return fmt::format("[{}/{}] {:<20} {}{}{}\n", step, total, name, code, status, "\x1b[0m");
}

void printProgress(int step, int total, const std::string& name, const std::string& status) {
  exec::printOut(progressLine(step, total, name, status, g_colour));
}

}  // namespace exec
