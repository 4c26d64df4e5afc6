// Colour of the progress lines: only on a terminal, never under NO_COLOR or TERM=dumb.
#include "exec/progress.h"

#include <gtest/gtest.h>

#include "support/helpers.h"

namespace {

using testsupport::TempDir;

const std::string kQuickConfig =
    "runtime:\n  max_total_runtime_s: 60\n"
    "payload:\n  dir: \".\"\n" +
    testsupport::unreachableBackend();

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
    const std::string nl = c.terminal ? "\r\n" : "\n";
    const std::string green = "[1/6] Configuration        \x1b[32mOK\x1b[0m" + nl;
    const std::string plain = "[1/6] Configuration        OK" + nl;
    EXPECT_NE(r.out.find(c.colour ? green : plain), std::string::npos) << r.out;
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
    EXPECT_EQ(exec::progressLine(6, 6, "Envoi HTTP", c.status, true),
              std::string("[6/6] Envoi HTTP           ") + c.code + c.status + "\x1b[0m\n");
    EXPECT_EQ(exec::progressLine(6, 6, "Envoi HTTP", c.status, false),
              std::string("[6/6] Envoi HTTP           ") + c.status + "\n");
  }
}

// A running benchmark's start line is redrawn on a terminal with the elapsed and expected
// seconds, then replaced by the line as it stands; on a pipe, under TERM=dumb and under -debug the
// output is exactly the line.
TEST(Progress, RunningBenchmarkRedrawnOnATerminalOnly) {
  const std::string start = "      CPU (sysbench, 2 × 10 s)…";
  const struct {
    const char* name;
    bool terminal;
    const char* term;
    std::vector<std::string> args;
    bool redrawn;
  } kCases[] = {
      {"terminal", true, "xterm", {}, true},
      {"TERM=dumb", true, "dumb", {}, false},
      {"-debug: trace lines would cut into it", true, "xterm", {"-debug"}, false},
      {"pipe", false, "xterm", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir, bin;
    // Two runs of 1.2 s: long enough for the frames of the first and second seconds.
    testsupport::writeScript(bin / "sysbench", "/bin/sleep 1.2; exit 1");
    testsupport::writeFile(
        dir / "config.yaml",
        std::string(kQuickConfig) + "benchmarks: {cpu_sysbench: {enabled: true}}\n");
    testsupport::ProcOptions opts{.cwd = dir.path(),
                                  .env = {{"TERM", c.term}, {"PATH", bin.path()}}};
    auto r = c.terminal ? testsupport::runClientOnTerminal(c.args, opts)
                        : testsupport::runClient(c.args, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string nl = c.terminal ? "\r\n" : "\n";
    const std::string warn = "WARN: Benchmark CPU : aucun chiffre";
    if (!c.redrawn) {
      EXPECT_NE(r.out.find("\n" + start + nl + (c.args.empty() ? warn : "")), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find(" s / 20 s"), std::string::npos) << r.out;
      continue;
    }
    for (const char* second : {"0", "1", "2"}) {
      EXPECT_NE(r.out.find("\r" + start + " " + second + " s / 20 s\x1b[K"), std::string::npos)
          << second << ": " << r.out;
    }
    // The last frame is wiped and the line as it stands takes its place; the WARN line follows.
    EXPECT_NE(r.out.find("\x1b[K\r\x1b[K" + start + nl + warn), std::string::npos) << r.out;
  }
}

}  // namespace
