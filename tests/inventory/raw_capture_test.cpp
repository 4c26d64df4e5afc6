#include "inventory/raw_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inventory/stand_in_tools.h"
#include "payload/json_writer.h"
#include "support/helpers.h"

namespace {

using inventory_test::StandInTools;

// Makes a new context for each call, so one slow case does not use up the time of the next.
exec::Context ctx() { return exec::Context::withTimeout(std::chrono::seconds(30)); }

// Each stand-in prints its name and its arguments, so the argument vector is checked too.
void addEchoTools(StandInTools& tools) {
  // printf adds no line end, so the expected text is exact. "$*" is empty for lscpu, which runs
  // without arguments and therefore yields "lscpu " with a trailing blank.
  for (const char* name : {"lscpu", "lsblk", "dmidecode"}) {
    tools.add(name, std::string("printf '%s' \"") + name + " $*\"");
  }
}

TEST(CollectRawInfo, IncludeEntries) {
  // Names match in any case but are stored in lower case: "LsBlk" ends up under "lsblk". Blanks
  // are not trimmed, so " lscpu" is as unknown as "free", and unknown entries are dropped without
  // an error.
  const struct {
    const char* name;
    std::vector<std::string> include;
    payload::TextMap want;
  } kCases[] = {
      {.name = "any case, unknown entries ignored",
       .include = {"LSCPU", "dmidecode", "free"},
       .want = {{"dmidecode", "dmidecode -t 0,1,2,16,17"}, {"lscpu", "lscpu "}}},
      {.name = "lsblk with -a; entries with blanks are not recognised",
       .include = {"LsBlk", " lscpu", "dmidecode "},
       .want = {{"lsblk", "lsblk -a"}}},
      {.name = "empty list", .include = {}, .want = {}},
  };
  StandInTools tools;
  addEchoTools(tools);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory::collectRawInfo(ctx(), c.include, 0), c.want);
  }
}

TEST(CollectRawInfo, NameListedTwiceKeepsSecondRun) {
  StandInTools tools;
  // Each run is a new process, so the count lives in a file. The first run finds none, starts from
  // 0 and prints "run 1"; the second reads 1 and prints "run 2", which replaces the first text
  // under the same key.
  std::string counter = tools.dir() / "count";
  tools.add("lscpu", "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                         counter + "'; printf 'run %s' $n");
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu", "LSCPU"}, 0);
  EXPECT_EQ(raw, (payload::TextMap{{"lscpu", "run 2"}}));
}

TEST(CollectRawInfo, FailingOrMissingToolLeavesNoKey) {
  StandInTools tools(/*only=*/true);  // dmidecode and lsblk are not found at all
  // The tool prints something before it fails; that partial output must be dropped, not stored.
  tools.add("lscpu", "echo 'partial output'; echo 'denied' >&2; exit 1");
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu", "lsblk", "dmidecode"}, 0);
  EXPECT_TRUE(raw.empty());
  // An empty map is written as an empty object, not as null.
  EXPECT_EQ(*payload::JsonWriter::write(raw), "{}");
}

TEST(CollectRawInfo, SizeCap) {
  const struct {
    const char* name;
    long outputBytes;
    // The limit counts units of 1024 bytes. Zero and negative values select the default of 5120,
    // which is 5120 * 1024 = 5242880 bytes. The largest 64-bit value would overflow when
    // multiplied by 1024, so the last case checks that 2000 bytes still come through whole.
    std::int64_t maxKB;
    size_t want;
  } kCases[] = {
      {.name = "1 KB keeps the first 1024 bytes", .outputBytes = 1500, .maxKB = 1, .want = 1024},
      {.name = "output under the limit is whole", .outputBytes = 1000, .maxKB = 1, .want = 1000},
      {.name = "0 means 5120 KB", .outputBytes = 5242880 + 100, .maxKB = 0, .want = 5242880},
      {.name = "negative means 5120 KB", .outputBytes = 5242880 + 1, .maxKB = -3, .want = 5242880},
      {.name = "huge limit does not overflow",
       .outputBytes = 2000,
       .maxKB = std::numeric_limits<std::int64_t>::max(),
       .want = 2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandInTools tools;
    // Turns a counted run of zero bytes into x characters, which gives exactly the wanted length
    // with no line end.
    tools.add("lsblk", "head -c " + std::to_string(c.outputBytes) + " /dev/zero | tr '\\0' x");
    auto raw = inventory::collectRawInfo(ctx(), {"lsblk"}, c.maxKB);
    // The key has to be checked first, because raw["lsblk"] would insert an empty entry if it were
    // missing.
    ASSERT_EQ(raw.count("lsblk"), 1u);
    EXPECT_EQ(raw["lsblk"].size(), c.want);
    // Nothing but x may remain, so a cut leaves no marker or note in the text.
    EXPECT_EQ(raw["lsblk"].find_first_not_of('x'), std::string::npos);
  }
}

TEST(CollectRawInfo, CutInsideMultiByteCharacter) {
  StandInTools tools;
  // 1023 ASCII bytes, then "é" (0xC3 0xA9): the cut at 1024 bytes keeps only 0xC3.
  tools.add("lscpu", "head -c 1023 /dev/zero | tr '\\0' a; printf '\\303\\251 tail'");
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu"}, 1);
  ASSERT_EQ(raw["lscpu"].size(), 1024u);
  // The cut works on bytes and leaves half a character in the map.
  EXPECT_EQ(raw["lscpu"].back(), '\xc3');
  std::string json = *payload::JsonWriter::write(raw);
  EXPECT_EQ(json, "{\n  \"lscpu\": \"" + std::string(1023, 'a') + "\\ufffd\"\n}");
}

TEST(CollectRawInfo, DryRun) {
  // No tool can be found here, so the placeholders show that a dry run does not need them to
  // exist.
  StandInTools tools(/*only=*/true);
  exec::dryRun = true;
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu", "LSBLK", "dmidecode", "free"}, 1);
  // Selection works as in a real run: "LSBLK" is stored in lower case and "free" is still ignored.
  EXPECT_EQ(raw, (payload::TextMap{{"dmidecode", "DRY RUN OUTPUT"},
                                   {"lsblk", "DRY RUN OUTPUT"},
                                   {"lscpu", "DRY RUN OUTPUT"}}));
}

// The built binary with a local configuration: capture on, benchmarks off, payload copy in the
// working directory, and stand-in inventory tools that all print `toolText`.
struct ClientRun {
  testsupport::ProcResult proc;
  std::string payload;  // the saved copy, byte for byte
};

// Builds a working directory and a tool directory, runs the client in the first with the second at
// the front of PATH, and returns its result with the saved payload.
ClientRun runWithStandIns(const std::vector<std::string>& args, const std::string& toolText) {
  testsupport::TempDir work;
  testsupport::TempDir bin;
  testsupport::writeFile(work / "tool-output", toolText);
  for (const char* tool : {"lscpu", "lsblk", "dmidecode", "lspci", "lsusb", "nvidia-smi", "aplay",
                           "arecord", "pactl"}) {
    testsupport::writeScript(bin / tool, "cat '" + work / "tool-output" + "'");
  }
  testsupport::writeFile(work / "config.yaml",
                         "runtime:\n"
                         "  max_total_runtime_s: 60\n"
                         "backend:\n"
                         "  url: \"http://127.0.0.1:" +
                             std::to_string(testsupport::freePort()) +
                             "/api/benchmark\"\n"
                             "logging:\n"
                             "  capture_raw_output: true\n"
                             "payload:\n"
                             "  dir: \".\"\n"
                             "raw_info:\n"
                             "  include: [lscpu, LSBLK, dmidecode, free]\n"
                             "  max_size_kb: 64\n"
                             "benchmarks:\n"
                             "  enabled: false\n"
                             "  cpu_sysbench: {enabled: false}\n"
                             "  memory_sysbench: {enabled: false}\n"
                             "  disk_fio: {enabled: false}\n"
                             "  network_iperf3: {enabled: false}\n");
  const char* path = std::getenv("PATH");
  ClientRun run;
  run.proc = testsupport::runClient(
      args, {.cwd = work.path(),
             .env = {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")},
                     {"API_TOKEN", "test-token"}},
             .timeoutSeconds = 120});
  // Read now, while the temporary working directory still exists; it goes out of scope on return.
  run.payload = testsupport::readFile(work / "bench_payload_last.json");
  return run;
}

// Without the local config.yaml, capture stays off and these runs would prove nothing.
bool loaderReadConfig(const ClientRun& run) {
  // The text must match the client's French message byte for byte; if that wording changes, the
  // tests that assert this stop here.
  return run.proc.out.find("INFO: Configuration locale chargée depuis") != std::string::npos;
}

TEST(RawInfoEndToEnd, DebugEntryInBothRawMaps) {
  ClientRun run = runWithStandIns({"-debug"}, "raw tool text\n");
  ASSERT_TRUE(loaderReadConfig(run)) << run.proc.out;
  ASSERT_EQ(run.proc.status, 0) << run.proc.out << run.proc.err;
  auto doc = nlohmann::json::parse(run.payload);
  // "free" is in the configured list but must not show up. The line end of the tool text is kept.
  const nlohmann::json want = {{"debug", "active"},
                               {"dmidecode", "raw tool text\n"},
                               {"lsblk", "raw tool text\n"},
                               {"lscpu", "raw tool text\n"}};
  EXPECT_EQ(doc["hardware"]["raw_info"], want);
  EXPECT_EQ(doc["raw_info"], want);

  // Without -debug the marker is absent and the captured outputs stay.
  run = runWithStandIns({}, "raw tool text\n");
  doc = nlohmann::json::parse(run.payload);
  nlohmann::json noDebug = want;
  noDebug.erase("debug");
  EXPECT_EQ(doc["hardware"]["raw_info"], noDebug);
  EXPECT_EQ(doc["raw_info"], noDebug);
}

TEST(RawInfoEndToEnd, HostileToolTextIsEscaped) {
  // Terminal escape, bell, HTML-sensitive characters, two invalid bytes, U+2028/U+2029, a quote,
  // a backslash, tab, carriage return and line feed.
  const std::string hostile =
      "\x1b[31mred\x07 <b>&amp; \xff\xfe bad \xe2\x80\xa8 ls\xe2\x80\xa9 \"q\" \\ \t\r\n";
  const std::string escaped =
      R"("\u001b[31mred\u0007 \u003cb\u003e\u0026amp; \ufffd\ufffd bad \u2028 ls\u2029 \"q\" \\ \t\r\n")";
  ClientRun run = runWithStandIns({}, hostile);
  ASSERT_TRUE(loaderReadConfig(run)) << run.proc.out;
  ASSERT_EQ(run.proc.status, 0) << run.proc.out << run.proc.err;
  // The search runs on the saved text, since parsing it would undo the escapes under test. The two
  // ALSA members show that tool text outside the raw maps is escaped too.
  for (const std::string member : {"\"lscpu\": ", "\"lsblk\": ", "\"dmidecode\": ",
                                   "\"alsa_playback\": ", "\"alsa_capture\": "}) {
    SCOPED_TRACE(member);
    EXPECT_NE(run.payload.find(member + escaped), std::string::npos) << run.payload;
  }
  // Both raw maps hold the escaped text: three tools in each.
  size_t count = 0;
  for (size_t at = run.payload.find(escaped); at != std::string::npos;
       at = run.payload.find(escaped, at + 1)) {
    ++count;
  }
  // Three tools in two maps make 6, and alsa_playback and alsa_capture add one each: 8.
  EXPECT_EQ(count, 8u);
  // No raw control byte, no invalid byte and no raw separator reaches the document.
  for (const char* raw : {"\x1b", "\x07", "\xff", "\xe2\x80\xa8", "<", "&"}) {
    EXPECT_EQ(run.payload.find(raw), std::string::npos) << "raw " << raw;
  }
}

}  // namespace
