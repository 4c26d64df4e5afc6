// A SIGKILL at any system call of a send round loses no document: strace kills the client at the
// N-th call of each system call in turn, from the start of the send on, until a run ends
// unkilled; after each kill a -send-queued against a working backend must leave every document
// delivered under its own key, with its own bytes, and nothing waiting. The kills of a scenario
// are dealt out to shards, each a test of its own, so that they run side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::ProcResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// What the backend took: every body under each key, and the keys it answered 2xx.
class Backend {
 public:
  Backend()
      : server_([this](const RecordedRequest& r) {
          std::lock_guard<std::mutex> hold(mu_);
          const std::string key = r.header("Idempotency-Key");
          bodies_[key].insert(r.body);
          // While blinking, each key's first attempt gets a 503: the retry wait is on the path.
          const bool refuse = blinking_ && seen_.insert(key).second;
          if (!refuse) accepted_.insert(key);
          return Reply::with(refuse ? 503 : 201);
        }) {}
  std::string url() const { return server_.url("/api/benchmark"); }
  void blink(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    blinking_ = on;
  }
  std::map<std::string, std::set<std::string>> bodies() const {
    std::lock_guard<std::mutex> hold(mu_);
    return bodies_;
  }
  std::set<std::string> accepted() const {
    std::lock_guard<std::mutex> hold(mu_);
    return accepted_;
  }
  void forget() {
    std::lock_guard<std::mutex> hold(mu_);
    seen_.clear();
    accepted_.clear();
    bodies_.clear();
  }

 private:
  mutable std::mutex mu_;
  bool blinking_ = true;
  std::set<std::string> seen_, accepted_;
  std::map<std::string, std::set<std::string>> bodies_;
  HttpServer server_;
};

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::string marker;  // the trace line from which injections start
  int shards = 1;      // how many tests share its kills
};

// One shard of a scenario: the kills (call, n) whose deal falls to `shard`.
struct Shard {
  Scenario scenario;
  int shard = 0;
};

void PrintTo(const Shard& s, std::ostream* os) { *os << s.scenario.name << s.shard; }

// Which shard kills at the n-th `call`: consecutive n go to consecutive shards, so each shard
// gets its share of every call, and the deal does not depend on how many calls a run makes.
int dealt(const std::string& call, int n, int shards) {
  unsigned h = 2166136261u;  // FNV-1a: the same in every shard's process
  for (const unsigned char c : call) h = (h ^ c) * 16777619u;
  return static_cast<int>((h + static_cast<unsigned>(n)) % static_cast<unsigned>(shards));
}

// The documents an earlier version and earlier runs left, oldest first.
const std::vector<std::pair<std::string, std::string>> kSeeded = {
    {"20261221T180130.123456Z-", "5d1c2f7e-8a0b-4c3d-9e1f-000000000001"},
    {"0000000000000001-", "5d1c2f7e-8a0b-4c3d-9e1f-000000000002"},
    {"0000000000000002-", "5d1c2f7e-8a0b-4c3d-9e1f-000000000003"},
};

std::string seededBody(std::size_t i) {
  return "{\n  \"n\": " + std::to_string(i) + ",\n  \"collected_at\": \"2027-01-01T00:00:0" +
         std::to_string(i) + "Z\"\n}";
}

// A run with every benchmark off and no tool on PATH reaches its send in a few hundred calls.
void prepare(const TempDir& dir, const std::string& url) {
  testsupport::writeFile(
      dir / "config.yaml",
      "backend:\n  url: \"" + url +
          "\"\n  http: {retries: 1, retry_backoff_s: 0.01, timeout_s: 5}\n"
          "  outbox: {enabled: true}\n"
          "runtime:\n  max_total_runtime_s: 60\n"
          "logging:\n  capture_raw_output: false\npayload:\n  dir: \".\"\n"
          "benchmarks:\n"
          "  cpu_sysbench: {enabled: false}\n  memory_sysbench: {enabled: false}\n"
          "  disk_fio: {enabled: false}\n  network_iperf3: {enabled: false}\n");
  fs::create_directory(dir / "outbox");
  fs::permissions(dir / "outbox", fs::perms::owner_all);
  fs::create_directory(dir / "bin");
  for (std::size_t i = 0; i < kSeeded.size(); ++i) {
    testsupport::writeFile(dir / ("outbox/" + kSeeded[i].first + kSeeded[i].second + ".json"),
                           seededBody(i), 0600);
  }
}

ProcResult runClient(const TempDir& dir, std::vector<std::string> argv) {
  auto env = testsupport::noProxyEnv();
  env["API_TOKEN"] = "tok";
  env["PATH"] = dir / "bin";
  return testsupport::runProcess(argv, {.cwd = dir.path(), .env = env, .timeoutSeconds = 60});
}

// The system call name of one strace line ("1234  openat(...) = 3"), empty for the rest.
std::string callOf(const std::string& line, std::string* pid) {
  std::istringstream in(line);
  std::string rest;
  in >> *pid >> std::ws;
  std::getline(in, rest);
  if (rest.empty() || rest[0] == '<' || rest[0] == '+' || rest[0] == '-') return "";
  const std::size_t paren = rest.find('(');
  return paren == std::string::npos ? "" : rest.substr(0, paren);
}

// Per system call of the client's main thread: the calls before the marker, and in all.
struct Counts {
  std::map<std::string, int> before, total;
};

Counts countCalls(const std::string& trace, const std::string& marker) {
  Counts c;
  std::istringstream in(trace);
  std::string line, mainPid;
  bool seenMarker = false;
  while (std::getline(in, line)) {
    std::string pid;
    const std::string call = callOf(line, &pid);
    if (mainPid.empty()) mainPid = pid;
    if (call.empty() || pid != mainPid) continue;
    seenMarker = seenMarker || line.find(marker) != std::string::npos;
    ++c.total[call];
    if (!seenMarker) ++c.before[call];
  }
  return c;
}

// The key of the document this run wrote ahead, when its rename into the outbox completed.
std::string writtenAhead(const std::string& trace) {
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tmp = line.find("\".tmp-");
    if (line.find("rename") == std::string::npos || tmp == std::string::npos ||
        !line.ends_with(" = 0")) {
      continue;
    }
    return line.substr(tmp + 6, 36);
  }
  return "";
}

class KillAtEveryCall : public ::testing::TestWithParam<Shard> {};

TEST_P(KillAtEveryCall, LosesNoDocument) {
  if (kSanitized) GTEST_SKIP() << "a thousand traced runs: the plain build runs this one";
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup --tests)";
  testsupport::clearProxyEnv();
  const Scenario& s = GetParam().scenario;
  const int shard = GetParam().shard;
  Backend backend;

  // A reference run, unkilled, for the number of each call before and after the marker.
  Counts counts;
  {
    TempDir dir;
    prepare(dir, backend.url());
    std::vector<std::string> argv = {kStrace, "-f", "-o", dir / "trace", testsupport::clientPath()};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    const ProcResult ref = runClient(dir, argv);
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    counts = countCalls(testsupport::readFile(dir / "trace"), s.marker);
    ASSERT_GT(counts.total.size(), counts.before.size() / 2) << "no marker in the trace";
  }
  backend.forget();  // the reference run's document is no kill's

  int kills = 0;
  for (const auto& [call, total] : counts.total) {
    // A little before the marker: the count before it may differ by a call from run to run.
    const int from = std::max(1, counts.before[call] - 1);
    for (int n = from;; ++n) {
      if (dealt(call, n, s.shards) != shard) continue;
      SCOPED_TRACE(call + " #" + std::to_string(n));
      ASSERT_LT(n, total + 50) << "the run never ended unkilled";
      TempDir dir;
      prepare(dir, backend.url());
      backend.blink(true);
      std::vector<std::string> argv = {kStrace,
                                       "-f",
                                       "-o",
                                       dir / "trace",
                                       "-e",
                                       "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                                       testsupport::clientPath()};
      argv.insert(argv.end(), s.args.begin(), s.args.end());
      const ProcResult killed = runClient(dir, argv);
      const std::string trace = testsupport::readFile(dir / "trace");
      const bool unkilled = trace.find("+++ killed by SIGKILL") == std::string::npos;
      if (unkilled) {
        ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
      }
      kills += unkilled ? 0 : 1;
      const std::string own = writtenAhead(trace);

      backend.blink(false);
      const ProcResult flush =
          runClient(dir, {testsupport::clientPath(), "-send-queued", "-strict"});
      ASSERT_EQ(flush.status, 0) << flush.out << flush.err;
      // Nothing waits; a write cut short leaves at most its temporary file, swept an hour later.
      for (const auto& e : fs::directory_iterator(dir / "outbox")) {
        ASSERT_TRUE(e.path().filename().string().starts_with(".tmp-")) << e.path() << flush.out;
      }

      // Every document delivered, under its own key with its own bytes; no other key.
      const auto bodies = backend.bodies();
      const auto accepted = backend.accepted();
      for (std::size_t i = 0; i < kSeeded.size(); ++i) {
        const std::string& key = kSeeded[i].second;
        ASSERT_EQ(accepted.count(key), 1u) << key << " lost\n" << killed.out;
        ASSERT_EQ(bodies.at(key), std::set<std::string>{seededBody(i)}) << key;
      }
      std::size_t others = 0;
      for (const auto& [key, sent] : bodies) {
        if (key.starts_with("5d1c2f7e-")) continue;
        ++others;
        EXPECT_EQ(sent.size(), 1u) << key << ": two documents under one key";
        ASSERT_EQ(accepted.count(key), 1u) << "this run's document " << key << " was lost";
      }
      ASSERT_LE(others, 1u);
      if (!own.empty()) {
        ASSERT_EQ(accepted.count(own), 1u) << "written ahead, then lost: " << own;
      }
      // The keys of this iteration go, so the next one starts with an empty record.
      backend.forget();
      if (unkilled) break;
    }
  }
  // Over a hundred kills reach the send in each scenario: each shard kills its share of them.
  EXPECT_GT(kills, 100 / s.shards) << "the injections did not reach the send";
}

std::vector<Shard> shards() {
  const Scenario scenarios[] = {
      {.name = "Run", .args = {}, .marker = "[6/6] Envoi Backend", .shards = 8},
      {.name = "SendQueued", .args = {"-send-queued"}, .marker = "outbox", .shards = 4},
  };
  std::vector<Shard> out;
  for (const Scenario& s : scenarios) {
    for (int i = 0; i < s.shards; ++i) out.push_back({.scenario = s, .shard = i});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Send, KillAtEveryCall, ::testing::ValuesIn(shards()),
                         [](const ::testing::TestParamInfo<Shard>& p) {
                           return std::string(p.param.scenario.name) + "Shard" +
                                  std::to_string(p.param.shard);
                         });

}  // namespace
