// The command line, checked against the built binary.
#include "cmd/options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bench_version.h"
#include "support/helpers.h"

namespace {

using testsupport::runClient;

// The two outbox modes: switches of their own, one at a time.
TEST(Options, QueueModes) {
  const struct {
    std::vector<std::string> args;
    bool send, list;
    int exitStatus;
  } kCases[] = {
      {{"-send-queued"}, true, false, -1},
      {{"--list-queued", "-json"}, false, true, -1},
      {{"-send-queued=false", "-list-queued"}, false, true, -1},
      {{"-send-queued", "-list-queued"}, false, false, 2},
      // -status reads the outbox too, and answers alone.
      {{"-status", "-send-queued"}, false, false, 2},
      {{"-list-queued", "-status", "-json"}, false, false, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto out = cmd::parseOptions(c.args);
    EXPECT_EQ(out.exitStatus, c.exitStatus) << out.diagnostics;
    if (c.exitStatus >= 0) continue;
    EXPECT_EQ(out.options.sendQueued, c.send);
    EXPECT_EQ(out.options.listQueued, c.list);
  }
}

// Calls parseOptions in this process, so a row costs nothing but the parse. The diagnostics are
// not looked at here; the wording is checked through the binary in the next test.
TEST(Options, ParsedVectors) {
  const struct {
    std::vector<std::string> args;
    std::string url;
    bool debug, dryRun;
    // -1 lets the run go on, 0 ends it after help and 2 reports a usage error.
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
      {{"-debug", "--"}, "", true, false, -1},
      {{"-debug", "extra", "-dry-run"}, "", false, false, 2},  // the client takes no operand
      {{"foo"}, "", false, false, 2},
      {{"--", "-dry-run"}, "", false, false, 2},
      {{"-", "-dry-run"}, "", false, false, 2},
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
    // Once parsing has ended the run, the options are not compared. That is why the row with
    // "extra" can list debug as false although -debug comes before the operand.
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
    std::string stdoutText;
  } kCases[] = {
      {{"-h"}, 0, "", usage},  // asked-for help is the answer: standard output
      {{"--help"}, 0, "", usage},
      {{"foo"}, 2, "unexpected argument: foo\n" + usage, ""},
      {{"-dry-run", "--", "x"}, 2, "unexpected argument: x\n" + usage, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error\n" + usage},
      {{"-config-url"}, 2, "flag needs an argument: -config-url\n" + usage},
      // As typed, an argument could drive the terminal or start a journal line of its own.
      {{"x\x1b]0;t\x07\n<0>y"}, 2, "unexpected argument: x\\x1b]0;t\\x07\\x0a<0>y\n" + usage},
      {{"-n\xc2\x9b\xff"}, 2, "flag provided but not defined: -n\\xc2\\x9b\\xff\n" + usage},
      {{"-debug=\x1b[2J"},
       2,
       "invalid boolean value \"\\x1b[2J\" for -debug: parse error\n" + usage},
  };
  testsupport::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runClient(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.stderrText);
    EXPECT_EQ(r.out, c.stdoutText);  // nothing of the run starts
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  EXPECT_NE(usage.find("URL de la config distante"), std::string::npos);
  EXPECT_NE(usage.find("Mode debug"), std::string::npos);
  EXPECT_NE(usage.find("Simulation d'exécution"), std::string::npos);
  EXPECT_NE(usage.find("  -h, -help\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(Options, NewSwitchesAndTheConfigPath) {
  const struct {
    std::vector<std::string> args;
    cmd::Options want;
  } kCases[] = {
      {{"-config", "/etc/b/c.yaml"}, {.configPath = "/etc/b/c.yaml"}},
      {{"--config=rel.yaml", "-config-url=u"}, {.configPath = "rel.yaml", .configURL = "u"}},
      {{"-json", "-strict"}, {.json = true, .strict = true}},
      {{"-json=false", "--strict=true", "-version"}, {.strict = true, .version = true}},
      {{"-config-dir", "/etc/b/config.d", "-check-config"},
       {.configDir = "/etc/b/config.d", .checkConfig = true}},
      {{"--config-dir=d", "-check-config=false"}, {.configDir = "d"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto out = cmd::parseOptions(c.args);
    ASSERT_EQ(out.exitStatus, -1) << out.error;
    EXPECT_EQ(out.options.configPath, c.want.configPath);
    EXPECT_EQ(out.options.configURL, c.want.configURL);
    EXPECT_EQ(out.options.configDir, c.want.configDir);
    EXPECT_EQ(out.options.checkConfig, c.want.checkConfig);
    EXPECT_EQ(out.options.json, c.want.json);
    EXPECT_EQ(out.options.strict, c.want.strict);
    EXPECT_EQ(out.options.version, c.want.version);
  }
  EXPECT_EQ(cmd::parseOptions({"-config"}).exitStatus, 2);
  EXPECT_EQ(cmd::parseOptions({"-config-dir"}).exitStatus, 2);
  EXPECT_EQ(cmd::parseOptions({"-json=maybe"}).exitStatus, 2);
}

TEST(Options, VersionPrintsAndStops) {
  testsupport::TempDir dir;
  for (const char* flag : {"-version", "-V", "--V"}) {
    SCOPED_TRACE(flag);
    auto r = runClient({flag}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "bench-client " BENCH_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing of the run starts";
  }
  for (const char* option : {"-config string", "-json", "-strict", "-version, -V"})
    EXPECT_NE(cmd::usageText().find(std::string("  ") + option + "\n"), std::string::npos)
        << option;
}

}  // namespace
