// Colour of the progress lines: only on a terminal, never under NO_COLOR or TERM=dumb.
#include "cmd/progress.h"

#include <gtest/gtest.h>

#include "support/helpers.h"

namespace {

using testsupport::TempDir;

// Checks the progress lines in two ways: by running the client in dry-run mode on a terminal or a
// pipe with chosen NO_COLOR and TERM values, and by calling cmd::progressLine directly with colour
// on and off. The first test settles when colour is used, the second which colour a status gets.
// The configuration below limits the run time and keeps the saved payload inside the temporary
// directory.
const char* kQuickConfig =
    "runtime:\n  max_total_runtime_s: 60\n"
    "payload:\n  dir: \".\"\n";

TEST(Progress, ColourOnlyOnATerminal) {
  const struct {
    const char* name;
    bool terminal;
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
  } kCases[] = {
      {"terminal", true, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, true},
      {"terminal without TERM", true, {{"NO_COLOR", std::nullopt}, {"TERM", std::nullopt}}, true},
      {"NO_COLOR set to the empty text", true, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, false},
      {"NO_COLOR=1", true, {{"NO_COLOR", "1"}, {"TERM", "xterm"}}, false},
      {"TERM=dumb", true, {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}}, false},
      {"pipe", false, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::writeFile(dir / "config.yaml", kQuickConfig);
    testsupport::ProcOptions opts{.cwd = dir.path(), .env = c.env};
    auto r = c.terminal ? testsupport::runClientOnTerminal({"-dry-run"}, opts)
                        : testsupport::runClient({"-dry-run"}, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A terminal driver turns each newline written into carriage return plus newline; a pipe
    // passes it unchanged.
    const std::string nl = c.terminal ? "\r\n" : "\n";
    const std::string green = "[1/6] Configuration        \x1b[32mOK\x1b[0m" + nl;
    const std::string plain = "[1/6] Configuration        OK" + nl;
    EXPECT_NE(r.out.find(c.colour ? green : plain), std::string::npos) << r.out;
    // With colour off not one escape byte may appear in the whole output, not just in the line
    // above.
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colour) << r.out;
  }
}

TEST(Progress, ColoursByStatus) {
  const struct {
    const char* status;
    const char* code;
  } kCases[] = {
      {"OK", "\x1b[32m"},      {"123.45", "\x1b[32m"}, {"WARN", "\x1b[33m"},
      {"SKIPPED", "\x1b[33m"}, {"ERROR", "\x1b[31m"},  {"FAIL 401", "\x1b[31m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    // The 10-character name is padded to 20 plus one space, outside the escape codes, so colour
    // does not shift the columns.
    EXPECT_EQ(cmd::progressLine(6, 6, "Envoi HTTP", c.status, true),
              std::string("[6/6] Envoi HTTP           ") + c.code + c.status + "\x1b[0m\n");
    EXPECT_EQ(cmd::progressLine(6, 6, "Envoi HTTP", c.status, false),
              std::string("[6/6] Envoi HTTP           ") + c.status + "\n");
  }
}

}  // namespace
