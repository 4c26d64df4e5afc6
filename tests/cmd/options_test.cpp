// The command line, checked against the built binary.
#include <gtest/gtest.h>

#include "cmd/options.h"
#include "support/helpers.h"

namespace {

using testsupport::runClient;

TEST(Options, ParsedVectors) {
  const struct {
    std::vector<std::string> args;
    std::string url;
    bool debug, dryRun;
    int exitStatus;
  } kCases[] = {
      {{}, "", false, false, -1},
      {{"-debug", "--dry-run"}, "", true, true, -1},
      {{"-config-url", "http://x/c"}, "http://x/c", false, false, -1},
      {{"--config-url=http://x/c"}, "http://x/c", false, false, -1},
      {{"-config-url", "-debug"}, "-debug", false, false, -1},  // a text option takes the next word
      {{"-config-url="}, "", false, false, -1},
      {{"-debug=true", "-dry-run=F"}, "", true, false, -1},
      {{"-debug=1", "-debug=0"}, "", false, false, -1},
      {{"-debug", "extra", "-dry-run"}, "", true, false, -1},  // stops at the first non-option
      {{"--", "-dry-run"}, "", false, false, -1},
      {{"-", "-dry-run"}, "", false, false, -1},
      {{"-h"}, "", false, false, 0},
      {{"--help"}, "", false, false, 0},
      {{"-help"}, "", false, false, 0},
      {{"-verbose"}, "", false, false, 2},
      {{"-debug=yes"}, "", false, false, 2},
      {{"-debug="}, "", false, false, 2},
      {{"-config-url"}, "", false, false, 2},
      {{"---debug"}, "", false, false, 2},
      {{"-=x"}, "", false, false, 2},
  };
  for (const auto& c : kCases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto out = cmd::parseOptions(c.args);
    EXPECT_EQ(out.exitStatus, c.exitStatus);
    if (c.exitStatus >= 0) continue;
    EXPECT_EQ(out.options.configURL, c.url);
    EXPECT_EQ(out.options.debug, c.debug);
    EXPECT_EQ(out.options.dryRun, c.dryRun);
  }
}

TEST(Options, BinaryExitStatusesAndDiagnostics) {
  const std::string usage = cmd::usageText();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } kCases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error\n" + usage},
      {{"-config-url"}, 2, "flag needs an argument: -config-url\n" + usage},
  };
  testsupport::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runClient(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.stderrText);
    EXPECT_EQ(r.out, "");  // nothing of the run starts
  }
  EXPECT_NE(usage.find("URL de la config distante"), std::string::npos);
  EXPECT_NE(usage.find("Mode debug"), std::string::npos);
  EXPECT_NE(usage.find("Simulation d'exécution"), std::string::npos);
}

}  // namespace
