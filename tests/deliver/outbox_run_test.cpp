// The built binary against a real loopback backend that blinks: the retries of backend.http, the
// outbox across runs, its bound, the run's deadline and an interruption during a wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "exec/progress.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::ProcResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

namespace fs = std::filesystem;

struct Settings {
  std::string http = "{retries: 1, retry_backoff_s: 0.02, timeout_s: 5}";
  int maxDocuments = 0;  // 0: the default
  int runtimeS = 60;
};

// Every benchmark and the raw capture off; no tool on PATH, so that the inventory is quick.
std::string configFor(const std::string& url, const Settings& s) {
  return "backend:\n  url: \"" + url + "\"\n  http: " + s.http +
         "\n  outbox: {enabled: true, max_documents: " + std::to_string(s.maxDocuments) +
         "}\nruntime:\n  max_total_runtime_s: " + std::to_string(s.runtimeS) +
         "\nlogging:\n  capture_raw_output: false\npayload:\n  dir: \".\"\n"
         "benchmarks:\n"
         "  cpu_sysbench: {enabled: false}\n  memory_sysbench: {enabled: false}\n"
         "  disk_fio: {enabled: false}\n  network_iperf3: {enabled: false}\n";
}

class OutboxRun : public ::testing::Test {
 protected:
  ProcResult run(const std::vector<std::string>& args, testsupport::ProcOptions opts = {}) {
    auto env = testsupport::noProxyEnv();
    env["API_TOKEN"] = "tok";
    env["PATH"] = bin_.path();
    opts.cwd = dir_.path();
    opts.env = env;
    opts.timeoutSeconds = 120;
    return testsupport::runClient(args, opts);
  }
  void configure(const std::string& url, const Settings& s = {}) {
    testsupport::writeFile(dir_ / "config.yaml", configFor(url, s));
  }
  std::string outbox() const { return fs::canonical(dir_.path()).string() + "/outbox"; }
  // The documents waiting, oldest first, as file names.
  std::vector<std::string> waiting() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outbox())) names.insert(e.path().filename());
    return {names.begin(), names.end()};
  }
  std::string copy() const { return testsupport::readFile(dir_ / "bench_payload_last.json"); }
  // The file named by "INFO: Payload mis en attente dans <path>" in `out`.
  std::string queuedName(const std::string& out) const {
    const std::string marker = "INFO: Payload mis en attente dans " + outbox() + "/";
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    return out.substr(from, out.find('\n', from) - from);
  }

  TempDir dir_, bin_;
};

std::string httpLine(const std::string& status) {
  return exec::progressLine(6, 6, "Envoi HTTP", status, false);
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::vector<std::string> keysOf(const std::vector<RecordedRequest>& requests, std::size_t from) {
  std::vector<std::string> keys;
  for (std::size_t i = from; i < requests.size(); ++i) {
    keys.push_back(requests[i].header("Idempotency-Key"));
  }
  return keys;
}

TEST_F(OutboxRun, TwoUndeliveredRunsThenADeliveredOne) {
  std::atomic<int> answer{503};
  HttpServer backend([&](const RecordedRequest&) { return Reply::with(answer.load()); });
  configure(backend.url("/api/benchmark"));

  // 1: both attempts get 503; the document waits, and -strict says it was not delivered.
  ProcResult r1 = run({"-strict"});
  EXPECT_EQ(r1.status, 3) << r1.out;
  EXPECT_TRUE(contains(r1.out, "INFO: nouvel essai d'envoi 2/2 dans 0.0 s (FAIL 503)\n" +
                                   httpLine("FAIL 503") + "INFO: Payload mis en attente dans "))
      << r1.out;
  EXPECT_EQ(r1.out.find("Envoi HTTP"), r1.out.rfind("Envoi HTTP"));  // the outcome, once
  const std::string body1 = copy();
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string key1 = requests[0].header("Idempotency-Key");
  EXPECT_EQ(keysOf(requests, 0), std::vector<std::string>(2, key1));
  EXPECT_EQ(requests[1].body, body1);
  ASSERT_EQ(waiting(), std::vector<std::string>{queuedName(r1.out)});
  EXPECT_TRUE(contains(waiting()[0], key1));
  struct stat st {};
  ASSERT_EQ(stat(outbox().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((outbox() + "/" + waiting()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // 2: the waiting one is tried first under its own key; the backend still refuses: both wait.
  ProcResult r2 = run({"-strict"});
  EXPECT_EQ(r2.status, 3) << r2.out;
  const std::string body2 = copy();
  requests = backend.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string key2 = requests[4].header("Idempotency-Key");
  EXPECT_EQ(keysOf(requests, 2), (std::vector<std::string>{key1, key1, key2, key2}));
  EXPECT_EQ(requests[2].body, body1);
  EXPECT_EQ(waiting().size(), 2u);

  // A dry run neither sends nor queues.
  ProcResult dry = run({"-dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(backend.requests().size(), 6u);
  EXPECT_FALSE(contains(dry.out, "en attente")) << dry.out;
  EXPECT_EQ(waiting().size(), 2u);

  // 3: delivered, oldest first, byte for byte, each under its key; the outbox is empty.
  answer = 201;
  ProcResult r3 = run({"-strict"});
  EXPECT_EQ(r3.status, 0) << r3.out;
  const std::string body3 = copy();
  requests = backend.requests();
  ASSERT_EQ(requests.size(), 9u);
  const std::string key3 = requests[8].header("Idempotency-Key");
  EXPECT_EQ(keysOf(requests, 6), (std::vector<std::string>{key1, key2, key3}));
  EXPECT_EQ(std::set<std::string>({key1, key2, key3}).size(), 3u);
  EXPECT_EQ(requests[6].body, body1);
  EXPECT_EQ(requests[7].body, body2);
  EXPECT_EQ(requests[8].body, body3);
  const std::size_t sent1 = r3.out.find("INFO: Payload en attente envoyé : ");
  const std::size_t sent2 = r3.out.find("INFO: Payload en attente envoyé : ", sent1 + 1);
  ASSERT_NE(sent2, std::string::npos) << r3.out;
  EXPECT_TRUE(contains(r3.out.substr(sent1, sent2 - sent1), key1));
  EXPECT_TRUE(contains(r3.out.substr(sent2), key2 + ".json\n" + httpLine("OK"))) << r3.out;
  EXPECT_TRUE(waiting().empty());
}

// At most max_documents wait: the oldest goes, with one WARN.
TEST_F(OutboxRun, TheBoundDropsTheOldest) {
  const std::string noListener =
      "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api/benchmark";
  configure(noListener, {.http = "{retries: 0}", .maxDocuments = 2});
  std::vector<std::string> queued;
  for (int i = 0; i < 3; ++i) {
    ProcResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, httpLine("ERROR") + "Erreur: POST \"" + noListener + "\": "))
        << r.out;
    EXPECT_FALSE(contains(r.out, "nouvel essai"));
    queued.push_back(queuedName(r.out));
    ASSERT_FALSE(queued.back().empty()) << r.out;
    const std::string warn =
        "WARN: file d'attente pleine (2 au plus) : 1 payload(s) les plus anciens supprimés\n";
    EXPECT_EQ(contains(r.out, warn), i == 2) << r.out;
    EXPECT_EQ(r.out.find("WARN: file d'attente pleine"),
              r.out.rfind("WARN: file d'attente pleine"));
  }
  EXPECT_EQ(waiting(), (std::vector<std::string>{queued[1], queued[2]}));
}

// The run's deadline bounds the waits: a retry that would end past it is not made.
TEST_F(OutboxRun, TheDeadlineEndsTheRetries) {
  HttpServer backend(Reply::with(503));
  configure(backend.url("/api/benchmark"),
            {.http = "{retries: 5, retry_backoff_s: 30}", .runtimeS = 3});
  ProcResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_TRUE(contains(r.out, "INFO: pas de nouvel essai d'envoi : délai de l'exécution atteint\n" +
                                  httpLine("FAIL 503") + "INFO: Payload mis en attente dans "))
      << r.out;
  EXPECT_LT(r.seconds, 20) << "a wait outlasted the run's deadline";
  EXPECT_EQ(waiting().size(), 1u);
}

// SIGTERM during a 30 s wait ends it at once; the document waits in the outbox.
TEST_F(OutboxRun, InterruptedDuringABackoffWait) {
  HttpServer backend(Reply::with(503));
  configure(backend.url("/api/benchmark"),
            {.http = "{retries: 3, retry_backoff_s: 30}", .runtimeS = 300});
  ProcResult r = run({}, {.signal = SIGTERM, .signalAfter = "INFO: nouvel essai d'envoi 2/4"});
  EXPECT_EQ(r.status, 143) << r.out;
  EXPECT_LT(r.seconds, 20) << "the wait went on after SIGTERM";
  EXPECT_TRUE(contains(r.out, httpLine("FAIL 503") + "INFO: Payload mis en attente dans "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "WARN: exécution interrompue (signal 15)\n")) << r.out;
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(waiting().size(), 1u);
  EXPECT_TRUE(contains(waiting()[0], requests[0].header("Idempotency-Key")));
  EXPECT_EQ(testsupport::readFile(outbox() + "/" + waiting()[0]), requests[0].body);
}

}  // namespace
