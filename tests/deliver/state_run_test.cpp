// The built binary's delivery state across a backend outage and its recovery: state.json, what
// -status shows (and its status), and the Prometheus textfile in node-exporter's directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::ProcResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

namespace fs = std::filesystem;

constexpr const char* kTextfile = "/var/lib/prometheus/node-exporter/bench-client.prom";

std::string configFor(const std::string& url) {
  return "backend:\n  url: \"" + url +
         "\"\n  http: {retries: 0, timeout_s: 5}\n  outbox: {enabled: true}\n"
         "runtime:\n  max_total_runtime_s: 60\nlogging:\n  capture_raw_output: false\n"
         "payload:\n  dir: \".\"\nbenchmarks:\n"
         "  cpu_sysbench: {enabled: false}\n  memory_sysbench: {enabled: false}\n"
         "  disk_fio: {enabled: false}\n  network_iperf3: {enabled: false}\n";
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class StateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // node-exporter's directory is a fixed path: the runs see one of their own on a tmpfs over
    // /var/lib, in a mount namespace.
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs over /var/lib in a mount namespace needs root";
    if (testsupport::runProcess({"unshare", "-m", "true"}).status != 0) {
      GTEST_SKIP() << "no mount namespace here (unshare -m fails)";
    }
  }
  // The client with `args` in the test's directory; the textfile it left, in `prom` (empty when
  // it wrote none).
  ProcResult run(const std::vector<std::string>& args) {
    auto env = testsupport::noProxyEnv();
    env["API_TOKEN"] = "tok";
    env["PATH"] = bin_.path();
    env["PROM_COPY"] = prom_ / "copy.prom";
    fs::remove(prom_ / "copy.prom");
    std::vector<std::string> argv = {
        "unshare",
        "-m",
        "/bin/sh",
        "-c",
        "/bin/mount -t tmpfs -o mode=0755 tmpfs /var/lib && /bin/mkdir -m 0755 -p " +
            fs::path(kTextfile).parent_path().string() + " && \"$@\"; s=$?; /bin/cp " + kTextfile +
            " \"$PROM_COPY\" 2>/dev/null; exit $s",
        "sh",
        testsupport::clientPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcResult r = testsupport::runProcess(argv, {.cwd = dir_.path(), .env = env});
    prom = fs::exists(prom_ / "copy.prom") ? testsupport::readFile(prom_ / "copy.prom") : "";
    return r;
  }
  // -status -json; `prom` keeps the textfile of the run before.
  nlohmann::json status(int expectedStatus) {
    const std::string kept = prom;
    ProcResult r = run({"-status", "-json"});
    EXPECT_EQ(r.status, expectedStatus) << r.out << r.err;
    EXPECT_TRUE(prom.empty()) << "-status writes nothing";
    prom = kept;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  std::string collectedAt() const {
    return nlohmann::json::parse(
        testsupport::readFile(dir_ / "bench_payload_last.json"))["collected_at"];
  }
  // promtool's complaints about the last textfile; nothing where promtool is missing.
  std::string promtoolComplaints() {
    if (testsupport::runProcess({"/bin/sh", "-c", "command -v promtool"}).status != 0) return "";
    testsupport::writeFile(prom_ / "check.prom", prom);
    auto r = testsupport::runProcess(
        {"/bin/sh", "-c", "promtool check metrics < \"$0\" 2>&1", prom_ / "check.prom"});
    return r.status == 0 ? "" : r.out;
  }

  TempDir dir_, bin_, prom_;
  std::string prom;
};

// Down (503): the run's document waits, -status says so with 3 and the textfile counts it. Back:
// the send delivers it, -status answers 0 with the key the backend took, the textfile follows.
TEST_F(StateRun, FollowsAnOutageAndItsRecovery) {
  std::atomic<int> answer{503};
  HttpServer backend([&](const RecordedRequest&) { return Reply::with(answer.load()); });
  testsupport::writeFile(dir_ / "config.yaml", configFor(backend.url("/api/benchmark")));

  ProcResult r1 = run({"-strict"});
  ASSERT_EQ(r1.status, 3) << r1.out;
  const std::string at1 = collectedAt();
  nlohmann::json s = status(3);
  EXPECT_EQ(s, (nlohmann::json{{"last_run_at", at1},
                               {"last_run_status", 3},
                               {"last_delivery_at", nullptr},
                               {"last_delivery_key", nullptr},
                               {"last_attempt_outcome", "FAIL 503"},
                               {"queued", 1},
                               {"oldest_queued_at", at1}}));
  EXPECT_TRUE(contains(prom, "\nbench_client_queued_documents 1\n")) << prom;
  EXPECT_TRUE(contains(prom, "\nbench_client_last_run_status 3\n")) << prom;
  EXPECT_TRUE(contains(prom, "\nbench_client_oldest_queued_timestamp_seconds 1")) << prom;
  EXPECT_FALSE(contains(prom, "bench_client_last_delivery_timestamp_seconds ")) << prom;
  EXPECT_EQ(promtoolComplaints(), "");

  // The text form: the file, then one line per key.
  ProcResult text = run({"-status"});
  EXPECT_EQ(text.status, 3);
  EXPECT_TRUE(
      contains(text.out, "INFO: état de livraison : " + fs::canonical(dir_.path()).string() +
                             "/state.json\n" + "last_run_at: " + at1 + "\nlast_run_status: 3\n" +
                             "last_delivery_at: -\nlast_delivery_key: -\n" +
                             "last_attempt_outcome: FAIL 503\nqueued: 1\n" +
                             "oldest_queued_at: " + at1 + "\n"))
      << text.out;

  answer = 200;
  ProcResult sent = run({"-send-queued", "-strict"});
  ASSERT_EQ(sent.status, 0) << sent.out;
  const std::string key1 = backend.requests().back().header("Idempotency-Key");
  s = status(0);
  EXPECT_EQ(s["last_run_status"], 3) << "the run's own status stays what it was";
  EXPECT_EQ(s["last_delivery_key"], key1);
  EXPECT_TRUE(s["last_delivery_at"].is_string());
  EXPECT_EQ(s["last_attempt_outcome"], "OK 200");
  EXPECT_EQ(s["queued"], 0);
  EXPECT_TRUE(s["oldest_queued_at"].is_null());
  EXPECT_TRUE(contains(prom, "\nbench_client_queued_documents 0\n")) << prom;
  EXPECT_TRUE(contains(prom, "\nbench_client_last_delivery_timestamp_seconds 1")) << prom;
  EXPECT_FALSE(contains(prom, "oldest_queued")) << prom;
  EXPECT_EQ(promtoolComplaints(), "");

  // The next run is delivered at once: its own status and key.
  ProcResult r2 = run({});
  ASSERT_EQ(r2.status, 0) << r2.out;
  s = status(0);
  EXPECT_EQ(s["last_run_at"], collectedAt());
  EXPECT_EQ(s["last_run_status"], 0);
  EXPECT_EQ(s["last_delivery_key"], backend.requests().back().header("Idempotency-Key"));
  EXPECT_NE(s["last_delivery_key"], key1);
}

// A machine that never ran: -status answers with every field null and creates nothing; a dry
// run neither sends nor records.
TEST_F(StateRun, NothingRecordedYet) {
  testsupport::writeFile(
      dir_ / "config.yaml",
      configFor("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api"));
  nlohmann::json s = status(0);
  EXPECT_TRUE(s["last_run_at"].is_null());
  EXPECT_EQ(s["queued"], 0);
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_FALSE(fs::exists(dir_ / "outbox"));
  ProcResult dry = run({"-dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_TRUE(prom.empty());
}

}  // namespace
