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

namespace {

using ProgressFormat = fmt::format_string<exec::Shown<int>, exec::Shown<int>,
                                          exec::Shown<std::string>, exec::Shown<std::string>>;

// The colour is part of the fixed text; the name and the status are values, escaped.
const ProgressFormat& progressFormat(const std::string& status, bool colour) {
  static constexpr ProgressFormat kPlain{"[{}/{}] {:<20} {}\n"};
  static constexpr ProgressFormat kGreen{"[{}/{}] {:<20} \x1b[32m{}\x1b[0m\n"};
  static constexpr ProgressFormat kYellow{"[{}/{}] {:<20} \x1b[33m{}\x1b[0m\n"};
  static constexpr ProgressFormat kRed{"[{}/{}] {:<20} \x1b[31m{}\x1b[0m\n"};
  if (!colour) return kPlain;
  if (status == "WARN" || status == "SKIPPED") return kYellow;
  // A refused payload is a failure; it must not look like success.
  if (status.find("ERROR") != std::string::npos || status.starts_with("FAIL")) return kRed;
  return kGreen;
}

}  // namespace

std::string progressLine(int step, int total, const std::string& name, const std::string& status,
                         bool colour) {
  return fmt::format(progressFormat(status, colour), exec::Shown<int>{step},
                     exec::Shown<int>{total}, exec::Shown<std::string>{name},
                     exec::Shown<std::string>{status});
}

void printProgress(int step, int total, const std::string& name, const std::string& status) {
  exec::say(progressFormat(status, g_colour), step, total, name, status);
}

}  // namespace exec
