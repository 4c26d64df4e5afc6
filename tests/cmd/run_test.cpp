// The built binary end to end: stage lines, exit statuses, debug log, raw_info presence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/helpers.h"

namespace {

using testsupport::runClient;
using testsupport::TempDir;

std::string progress(int step, const std::string& name, const std::string& status) {
  std::string padded = name;
  padded.resize(std::max<size_t>(20, name.size()), ' ');
  // Standard output is a pipe here: no colour.
  return "[" + std::to_string(step) + "/6] " + padded + " " + status + "\n";
}

// Benchmarks off and a short deadline keep the run quick; the backend URL is left out so the
// send fails at once.
const char* kQuickConfig =
    "runtime:\n  max_total_runtime_s: 60\n"
    "payload:\n  dir: \".\"\n";

TEST(Run, DryRunPrintsTheSixStagesAndSavesTheDocument) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml", kQuickConfig);
  auto r = runClient({"-dry-run"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string doc = testsupport::readFile(dir / "bench_payload_last.json");
  ASSERT_FALSE(doc.empty());
  std::string want = "[1/6] Configuration...\n";
  size_t configEnd = r.out.find(progress(1, "Configuration", "OK"));
  ASSERT_NE(configEnd, std::string::npos) << r.out;
  // Between the header and the progress line only the configuration's own INFO line may stand.
  want = r.out.substr(0, configEnd) + progress(1, "Configuration", "OK") +
         "[2/6] Collecte informations système...\n" + progress(2, "Collecte", "OK") +
         "[3/6] Exécution Benchmarks...\n" + progress(3, "Benchmarks", "OK") +
         "[4/6] Calcul Score...\n" + progress(4, "Score", "0.00") + progress(5, "JSON", "OK") +
         "[6/6] Envoi Backend...\n" + "DRY RUN: Payload non envoyé.\n" + doc + "\n" +
         "INFO: Payload enregistré dans bench_payload_last.json\n";
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(r.out.starts_with("[1/6] Configuration...\n"));
  EXPECT_EQ(r.err, "");
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["bench_script_version"], "1.6.6");
  EXPECT_EQ(j["bench_client_version"], "1.0.2");
  EXPECT_FALSE(j.contains("raw_info"));
  EXPECT_TRUE(j["hardware"]["raw_info"].is_null());
  EXPECT_EQ(j["device_identifier"], j["hardware"]["os"]["hostname"]);
  EXPECT_NE(access((dir / "debug.log").c_str(), F_OK), 0) << "debug.log without -debug";
  EXPECT_EQ(r.out.find("[DEBUG] "), std::string::npos);
}

TEST(Run, DebugAppendsToTheLogAndMarksRawInfo) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml", kQuickConfig);
  testsupport::writeFile(dir / "debug.log", "old line\n", 0600);
  auto r = runClient({"-debug", "-dry-run"}, {.cwd = dir.path(), .env = {{"API_TOKEN", "tok"}}});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string log = testsupport::readFile(dir / "debug.log");
  EXPECT_TRUE(log.starts_with("old line\n[DEBUG] ")) << log.substr(0, 200);
  // Every trace line printed is in the log, in order.
  std::string printed;
  size_t pos = 0;
  while ((pos = r.out.find("[DEBUG] ", pos)) != std::string::npos) {
    size_t end = r.out.find("\n[", pos);
    // A trace line may span lines (the payload); take it up to the next bracketed line.
    end = end == std::string::npos ? r.out.size() : end + 1;
    printed += r.out.substr(pos, end - pos);
    pos = end;
  }
  EXPECT_EQ(log.substr(9), printed.substr(0, log.size() - 9));
  EXPECT_NE(log.find("[DEBUG] Exec: "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing log keeps its mode";
  auto j = nlohmann::json::parse(testsupport::readFile(dir / "bench_payload_last.json"));
  EXPECT_EQ(j["raw_info"], nlohmann::json({{"debug", "active"}}));
  EXPECT_TRUE(j["hardware"]["raw_info"].is_null());
}

TEST(Run, NewDebugLogIsNotWorldWritable) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml", kQuickConfig);
  auto r = runClient({"-debug", "-dry-run"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(st.st_mode & 0644, 0644u);
}

TEST(Run, UnwritableDebugLogWarnsAtEveryLineAndTheRunGoesOn) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml", kQuickConfig);
  mkdir((dir / "debug.log").c_str(), 0755);  // a directory cannot be opened for writing
  auto r = runClient({"-debug", "-dry-run"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0);
  const std::string warn = "[WARN] impossible d'écrire dans debug.log: ";
  size_t traces = 0, warns = 0;
  for (size_t p = 0; (p = r.out.find("[DEBUG] ", p)) != std::string::npos; ++p) ++traces;
  for (size_t p = 0; (p = r.out.find(warn, p)) != std::string::npos; ++p) ++warns;
  EXPECT_GT(traces, 10u);
  EXPECT_EQ(warns, traces);
  EXPECT_NE(r.out.find("INFO: Payload enregistré dans"), std::string::npos);
}

}  // namespace

namespace {

TEST(Run, CaptureOnWithNothingCapturedGivesAnEmptyHardwareMapAndNoTopLevelKey) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml",
                         std::string(kQuickConfig) +
                             "logging:\n  capture_raw_output: true\n"
                             "raw_info:\n  include: [not-a-known-tool]\n  max_size_kb: 8\n");
  auto r = runClient({"-dry-run"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.out;
  auto j = nlohmann::json::parse(testsupport::readFile(dir / "bench_payload_last.json"));
  EXPECT_EQ(j["hardware"]["raw_info"], nlohmann::json::object());
  EXPECT_FALSE(j.contains("raw_info"));
}

TEST(Run, ExpiredDeadlineStillCompletesTheRun) {
  for (const char* deadline : {"0", "-5"}) {
    SCOPED_TRACE(deadline);
    TempDir dir;
    testsupport::writeFile(dir / "config.yaml",
                           std::string("runtime:\n  max_total_runtime_s: ") + deadline +
                               "\nbenchmarks:\n  cpu_sysbench: {enabled: true}\n");
    auto r = runClient({"-debug"}, {.cwd = dir.path(), .env = {{"API_TOKEN", "t"}}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[4/6] Score"), std::string::npos);
    EXPECT_NE(r.out.find("context deadline exceeded"), std::string::npos);
    EXPECT_NE(r.out.find("INFO: Payload enregistré dans"), std::string::npos);
    EXPECT_LT(r.seconds, 10);
  }
}

}  // namespace
