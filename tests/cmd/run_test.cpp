// The built binary end to end: stage lines, exit statuses, debug log, raw_info presence.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_version.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::runClient;
using testsupport::TempDir;

std::string progress(int step, const std::string& name, const std::string& status) {
  std::string padded = name;
  // The maximum keeps resize from cutting a name longer than 20 characters; shorter ones are
  // filled, so "Score" gets 15 spaces.
  padded.resize(std::max<size_t>(20, name.size()), ' ');
  // Standard output is a pipe here: no colour.
  return "[" + std::to_string(step) + "/6] " + padded + " " + status + "\n";
}

// Benchmarks off and a short deadline keep the run quick.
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
  // Stops here because substr with npos would take the whole output as the prefix and hide the
  // cause.
  ASSERT_NE(configEnd, std::string::npos) << r.out;
  // Between the header and the progress line only the configuration's own INFO line may stand.
  want = r.out.substr(0, configEnd) + progress(1, "Configuration", "OK") +
         "[2/6] Collecte informations système...\n" + progress(2, "Collecte", "OK") +
         "[3/6] Exécution Benchmarks...\n" + progress(3, "Benchmarks", "OK") +
         "[4/6] Calcul Score...\n" + progress(4, "Score", "0.00") + progress(5, "JSON", "OK") +
         "[6/6] Envoi Backend...\n" + "DRY RUN: Payload non envoyé.\n" + doc + "\n" +
         "INFO: Payload enregistré dans bench_payload_last.json\n";
  // The summary table closes the run.
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_TRUE(r.out.substr(want.size()).starts_with("Résumé des mesures :\n")) << r.out;
  EXPECT_TRUE(r.out.starts_with("[1/6] Configuration...\n"));
  EXPECT_EQ(r.err, "");
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["bench_script_version"], "1.6.6");
  EXPECT_EQ(j["bench_client_version"], BENCH_VERSION);
  // Two separate places: the top-level key is absent without -debug, while the one under hardware
  // is null when raw capture is not configured.
  EXPECT_FALSE(j.contains("raw_info"));
  EXPECT_TRUE(j["hardware"]["raw_info"].is_null());
  EXPECT_EQ(j["device_identifier"], j["hardware"]["os"]["hostname"]);
  EXPECT_NE(access((dir / "debug.log").c_str(), F_OK), 0) << "debug.log without -debug";
  EXPECT_EQ(r.out.find("[DEBUG] "), std::string::npos);
}

TEST(Run, DebugAppendsToTheLogAndMarksRawInfo) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml", kQuickConfig);
  // Nine bytes, which the substr(9) below skips to reach the lines this run appended.
  testsupport::writeFile(dir / "debug.log", "old line\n", 0600);
  auto r = runClient({"-debug", "-dry-run"}, {.cwd = dir.path(), .env = {{"API_TOKEN", "tok"}}});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string log = testsupport::readFile(dir / "debug.log");
  EXPECT_TRUE(log.starts_with("old line\n[DEBUG] ")) << log.substr(0, 200);
  // Every trace line printed is in the log, in order.
  std::string printed;
  size_t pos = 0;
  while ((pos = r.out.find("[DEBUG] ", pos)) != std::string::npos) {
    // A chunk ends at the newline before the next line that opens with a bracket, and that newline
    // is kept. For a trace line "a", a continuation "b" and then "[2/6]", the chunk holds a and b.
    size_t end = r.out.find("\n[", pos);
    // A trace line may span lines (the payload); take it up to the next bracketed line.
    end = end == std::string::npos ? r.out.size() : end + 1;
    printed += r.out.substr(pos, end - pos);
    pos = end;
  }
  // The last chunk may run on into INFO lines or the summary table, which do not open with a
  // bracket, so printed is cut to the length of the log.
  EXPECT_EQ(log.substr(9), printed.substr(0, log.size() - 9));
  EXPECT_NE(log.find("[DEBUG] Exec: "), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat((dir / "debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing log keeps its mode";
  auto j = nlohmann::json::parse(testsupport::readFile(dir / "bench_payload_last.json"));
  EXPECT_EQ(j["raw_info"], nlohmann::json({{"debug", "active"}}));
  EXPECT_TRUE(j["hardware"]["raw_info"].is_null());
}

// It holds serial numbers and raw tool outputs.
TEST(Run, NewDebugLogIsPrivate) {
  TempDir dir;
  testsupport::writeFile(dir / "config.yaml", kQuickConfig);
  auto r = runClient({"-debug", "-dry-run"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0);
  struct stat st{};
  ASSERT_EQ(stat((dir / "debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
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
  // Without a lower bound, equal counts of zero would pass the next check.
  EXPECT_GT(traces, 10u);
  EXPECT_EQ(warns, traces);
  EXPECT_NE(r.out.find("INFO: Payload enregistré dans"), std::string::npos);
}

}  // namespace

namespace {

// Capture is on but the include list names no known tool, so hardware.raw_info becomes {} where a
// run without capture has null. The top-level key stays tied to -debug.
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
  // Zero and a negative number both mean a deadline already past when the run starts.
  for (const char* deadline : {"0", "-5"}) {
    SCOPED_TRACE(deadline);
    TempDir dir;
    // A benchmark is enabled and this is not a dry run, so the expired deadline meets real work,
    // yet the status must stay 0.
    testsupport::writeFile(dir / "config.yaml",
                           std::string("runtime:\n  max_total_runtime_s: ") + deadline +
                               "\nbenchmarks:\n  cpu_sysbench: {enabled: true}\n" +
                               testsupport::unreachableBackend());
    auto r = runClient({"-debug"}, {.cwd = dir.path(), .env = {{"API_TOKEN", "t"}}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[4/6] Score"), std::string::npos);
    EXPECT_NE(r.out.find("context deadline exceeded"), std::string::npos);
    EXPECT_NE(r.out.find("INFO: Payload enregistré dans"), std::string::npos);
    EXPECT_LT(r.seconds, 10);
  }
}

}  // namespace

namespace {

using testsupport::HttpServer;
using testsupport::Reply;

// The text ends inside the backend section, so a caller can append further indented backend keys,
// as the libcurl test does with http.retries.
std::string quickConfigFor(const std::string& url) {
  return std::string(kQuickConfig) + "backend:\n  url: \"" + url + "\"\n";
}

// -json: the document alone on standard output, the same bytes as the copy (and the request),
// every other line on standard error.
TEST(Run, JsonPutsTheDocumentAloneOnStandardOutput) {
  // One server serves both rounds, and the dry run must come first: the count of exactly 1 after
  // the real run then proves that the dry run sent nothing.
  HttpServer backend(Reply::with(201));
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "real run");
    TempDir dir;
    testsupport::writeFile(dir / "config.yaml", quickConfigFor(backend.url("/api/benchmark")));
    std::vector<std::string> args = {"-json"};
    if (dryRun) args.push_back("-dry-run");
    auto env = testsupport::noProxyEnv();
    env["API_TOKEN"] = "tok";
    auto r = runClient(args, {.cwd = dir.path(), .env = env});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string doc = testsupport::readFile(dir / "bench_payload_last.json");
    ASSERT_FALSE(doc.empty());
    // The printed form adds one newline that the saved copy and the request body lack.
    EXPECT_EQ(r.out, doc + "\n");
    EXPECT_TRUE(nlohmann::json::accept(r.out));
    EXPECT_TRUE(r.err.starts_with("[1/6] Configuration...\n")) << r.err;
    EXPECT_NE(r.err.find(progress(5, "JSON", "OK")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("INFO: Payload enregistré dans bench_payload_last.json\n"),
              std::string::npos);
    // One key of the document stands for the document itself here; finding it would mean that the
    // document was printed on both streams.
    EXPECT_EQ(r.err.find("\"bench_client_version\""), std::string::npos) << "document on stderr";
    if (dryRun) {
      EXPECT_NE(r.err.find("DRY RUN: Payload non envoyé.\n"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find(progress(6, "Envoi HTTP", "OK")), std::string::npos) << r.err;
      ASSERT_EQ(backend.requests().size(), 1u);
      EXPECT_EQ(backend.requests()[0].body, doc);
    }
  }
}

// -strict: 3 when the send got no 2xx answer; without it the status stays 0.
TEST(Run, StrictStatusForTheSend) {
  HttpServer accepting(Reply::with(201));
  HttpServer failing(Reply::with(500));
  // Nothing is started on this port, so the connection is refused: the case with no HTTP answer,
  // as opposed to the 500 of the failing server.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/";
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    int status;
  } kCases[] = {
      {"accepted", accepting.url("/api/benchmark"), {"-strict"}, 0},
      {"refused", failing.url("/api/benchmark"), {"-strict"}, 3},
      {"no answer", closed, {"-strict"}, 3},
      {"not sent under dry run", closed, {"-strict", "-dry-run"}, 0},
      {"refused, not strict", failing.url("/api/benchmark"), {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::writeFile(dir / "config.yaml", quickConfigFor(c.url));
    auto r = runClient(c.args, {.cwd = dir.path(), .env = testsupport::noProxyEnv()});
    EXPECT_EQ(r.status, c.status) << r.out;
    // The save does not depend on the send, so each row expects it, including those that exit with
    // 3.
    EXPECT_NE(r.out.find("INFO: Payload enregistré dans"), std::string::npos) << r.out;
  }
}

// libcurl is a library the binary names (so the package's dependency is derived from it), and an
// option it refuses is a failed request with the option's name, made neither at all nor again:
// a refused protocol, redirect, time-out or certificate rule would otherwise be lifted silently.
TEST(Run, LibcurlIsLinkedAndARefusedOptionFailsTheSend) {
  auto dynamic = testsupport::runProcess({"readelf", "-d", testsupport::clientPath()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  // The spacing is part of readelf's output format and must match exactly. The link also matters
  // to the rows below, since LD_PRELOAD can replace only functions resolved by the dynamic linker.
  EXPECT_NE(dynamic.out.find("(NEEDED)             Shared library: [libcurl.so.4]"),
            std::string::npos)
      << dynamic.out;

  HttpServer backend(Reply::with(201));
  const struct {
    CURLoption option;
    const char* name;
  } kCases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"},
      {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS"},
      {CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS"},
      {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
      {CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Retries are allowed on purpose; otherwise the missing "nouvel essai" below would prove
    // nothing. The two leading spaces place http under backend.
    testsupport::writeFile(dir / "config.yaml", quickConfigFor(backend.url("/api/benchmark")) +
                                                    "  http:\n    retries: 2\n");
    auto env = testsupport::noProxyEnv();
    env["LD_PRELOAD"] = BENCH_REFUSE_SETOPT_PATH;
    // The preloaded library learns from this number which option to refuse, so each row breaks
    // exactly one.
    env["BENCH_REFUSE_CURLOPT"] = std::to_string(c.option);
    auto r = runClient({"-strict"}, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Erreur: POST \"" + backend.url("/api/benchmark") +
                         "\": libcurl refused " + c.name + " ("),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("nouvel essai"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INFO: Payload enregistré dans"), std::string::npos) << r.out;
  }
  // Checked once after the loop, this covers all six rows: not one reached the server.
  EXPECT_TRUE(backend.requests().empty());
}

// -json whose standard output cannot take the document: sent and saved, but the caller gets
// nothing, so the run fails with one FATAL line; a reader that went away is no failure.
TEST(Run, JsonOutputThatCannotBeWrittenIsFatal) {
  const struct {
    const char* name;
    std::string redirect;  // of the client's standard output, in bash
    int status;
    std::string fatal;  // the last line on standard error, "" for none
  } kCases[] = {
      {"full device", ">/dev/full", 1,
       "FATAL: document non écrit sur la sortie standard (write stdout: No space left on "
       "device)\n"},
      {"closed descriptor", ">&-", 1,
       "FATAL: document non écrit sur la sortie standard (write stdout: Bad file descriptor)\n"},
      {"reader gone", "| true", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::writeFile(dir / "config.yaml", kQuickConfig);
    // bash -c takes the client path as $0. PIPESTATUS needs bash and gives the status of the first
    // command in the pipeline, so in the "| true" row the client's status is seen and not that of
    // true; without a pipe it holds the client's status alone.
    auto r = testsupport::runProcess(
        {"bash", "-c", "\"$0\" -json -dry-run " + c.redirect + "; exit ${PIPESTATUS[0]}",
         testsupport::clientPath()},
        {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    // A failed write to standard output must not cost the saved copy.
    EXPECT_NE(testsupport::readFile(dir / "bench_payload_last.json"), "");
    if (c.fatal.empty()) {
      EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with(c.fatal)) << r.err;
      // First and last hit at the same position mean there is just one.
      EXPECT_EQ(r.err.find("FATAL"), r.err.rfind("FATAL")) << "one FATAL line";
    }
  }
}

}  // namespace
