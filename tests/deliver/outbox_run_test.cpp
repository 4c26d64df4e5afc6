// The built binary against a real loopback backend that blinks: the retries of backend.http, the
// outbox across runs, its bound, the run's deadline and an interruption during a wait.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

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
  // The file named by "WARN: Payload mis en attente dans <path> (clé …)" in `out`.
  std::string queuedName(const std::string& out) const {
    const std::string marker = "WARN: Payload mis en attente dans " + outbox() + "/";
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    return out.substr(from, out.find(' ', from) - from);
  }

  // Writes `n` documents into the outbox as earlier runs would have left them; gives their keys,
  // oldest first.
  std::vector<std::string> seed(int n, mode_t outboxMode = 0700) {
    fs::create_directory(outbox());
    chmod(outbox().c_str(), outboxMode);
    std::vector<std::string> keys;
    for (int i = 1; i <= n; ++i) {
      keys.push_back(fmt::format("5d1c2f7e-8a0b-4c3d-9e1f-{:012}", i));
      testsupport::writeFile(fmt::format("{}/{:016}-{}.json", outbox(), i, keys.back()),
                             fmt::format("{{\"n\": {}}}", i), 0600);
    }
    return keys;
  }

  TempDir dir_, bin_;
};

// `out` without the line naming the configuration file read.
std::string withoutConfigLine(const std::string& out) {
  const std::string marker = "INFO: Configuration locale chargée depuis ";
  if (!out.starts_with(marker)) return out;
  return out.substr(out.find('\n') + 1);
}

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

// The document is in the outbox before its first attempt; with the backend down a run spends one
// retry policy, however deep the queue; -list-queued and -send-queued work on the outbox alone.
TEST_F(OutboxRun, UndeliveredRunsThenTheQueueSentAlone) {
  std::atomic<int> answer{503};
  std::atomic<int> unqueuedAtAttempt{0};
  HttpServer backend([&](const RecordedRequest& r) {
    bool onDisk = false;
    for (const auto& e : fs::directory_iterator(outbox())) {
      onDisk = onDisk || (contains(e.path().filename(), r.header("Idempotency-Key")) &&
                          testsupport::readFile(e.path()) == r.body);
    }
    if (!onDisk) ++unqueuedAtAttempt;
    return Reply::with(answer.load());
  });
  configure(backend.url("/api/benchmark"));

  // 1: both attempts get 503; the document waits, and -strict says it was not delivered.
  ProcResult r1 = run({"-strict"});
  EXPECT_EQ(r1.status, 3) << r1.out;
  EXPECT_TRUE(contains(r1.out, "INFO: nouvel essai d'envoi 2/2 dans 0.0 s (FAIL 503)\n" +
                                   httpLine("FAIL 503") + "WARN: Payload mis en attente dans "))
      << r1.out;
  EXPECT_EQ(r1.out.find("Envoi HTTP"), r1.out.rfind("Envoi HTTP"));  // the outcome, once
  const std::string body1 = copy();
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string key1 = requests[0].header("Idempotency-Key");
  EXPECT_EQ(keysOf(requests, 0), std::vector<std::string>(2, key1));
  EXPECT_EQ(requests[1].body, body1);
  ASSERT_EQ(waiting(), std::vector<std::string>{queuedName(r1.out)});
  EXPECT_TRUE(contains(r1.out, " (FAIL 503, clé " + key1 + ", 1 en attente)\n")) << r1.out;
  EXPECT_TRUE(contains(waiting()[0], key1));
  struct stat st{};
  ASSERT_EQ(stat(outbox().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((outbox() + "/" + waiting()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // 2: the waiting one is tried first under its own key; its 503s end the round: the new one is
  // not tried, both wait.
  ProcResult r2 = run({"-strict"});
  EXPECT_EQ(r2.status, 3) << r2.out;
  const std::string body2 = copy();
  requests = backend.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(keysOf(requests, 2), (std::vector<std::string>{key1, key1}));
  EXPECT_EQ(requests[2].body, body1);
  EXPECT_TRUE(contains(r2.out, httpLine("SKIPPED") +
                                   "WARN: payload non envoyé : le backend n'a "
                                   "pas pris le payload en attente " +
                                   key1 + " (FAIL 503)\n"))
      << r2.out;
  ASSERT_EQ(waiting().size(), 2u);
  EXPECT_TRUE(contains(r2.out, ", 2 en attente)\n")) << r2.out;
  const std::string key2 = waiting()[1].substr(17, 36);
  EXPECT_EQ(unqueuedAtAttempt.load(), 0);

  // A dry run neither sends nor queues.
  ProcResult dry = run({"-dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(backend.requests().size(), 4u);
  EXPECT_FALSE(contains(dry.out, "en attente")) << dry.out;
  EXPECT_EQ(waiting().size(), 2u);
  const std::string dryCopy = copy();

  // The queue, oldest first: time of measurement (from the document), key, size, file.
  const std::string at1 = nlohmann::json::parse(body1)["collected_at"];
  ProcResult list = run({"-list-queued", "-strict"});
  EXPECT_EQ(list.status, 3) << list.out;
  EXPECT_EQ(withoutConfigLine(list.out),
            "INFO: file d'attente " + outbox() + " : 2 payload(s) en attente\n" + at1 + " " + key1 +
                " " + std::to_string(body1.size()) + " " + outbox() + "/" + waiting()[0] + "\n" +
                nlohmann::json::parse(body2)["collected_at"].get<std::string>() + " " + key2 + " " +
                std::to_string(body2.size()) + " " + outbox() + "/" + waiting()[1] + "\n");
  ProcResult listJson = run({"-list-queued", "-json"});
  EXPECT_EQ(listJson.status, 0) << listJson.err;
  const auto listed = nlohmann::json::parse(listJson.out);
  EXPECT_EQ(listed["outbox"], outbox());
  const auto& array = listed["documents"];
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0].size(), 5u);
  EXPECT_EQ(array[0]["collected_at"], at1);
  EXPECT_EQ(array[0]["key"], key1);
  EXPECT_EQ(array[0]["bytes"], body1.size());
  EXPECT_EQ(array[0]["file"], outbox() + "/" + waiting()[0]);
  EXPECT_LE(array[0]["collected_at"].get<std::string>(), array[0]["queued_at"].get<std::string>());
  EXPECT_EQ(array[1]["key"], key2);

  // -send-queued: the outbox alone, oldest first, no run of its own (no stage, no copy).
  const std::vector<std::string> names = waiting();
  answer = 201;
  ProcResult sent = run({"-send-queued", "-strict"});
  EXPECT_EQ(sent.status, 0) << sent.out;
  requests = backend.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(keysOf(requests, 4), (std::vector<std::string>{key1, key2}));
  EXPECT_EQ(requests[4].body, body1);
  EXPECT_EQ(requests[5].body, body2);
  EXPECT_FALSE(contains(sent.out, "[1/6]")) << sent.out;
  EXPECT_EQ(withoutConfigLine(sent.out), "INFO: Payload en attente envoyé : " + names[0] +
                                             "\nINFO: Payload en attente envoyé : " + names[1] +
                                             "\nINFO: file d'attente vide : " + outbox() + "\n");
  EXPECT_EQ(copy(), dryCopy);
  EXPECT_TRUE(waiting().empty());
  ProcResult empty = run({"-list-queued", "-strict"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(withoutConfigLine(empty.out),
            "INFO: file d'attente " + outbox() + " : 0 payload(s) en attente\n");

  // 3: a run with nothing waiting sends its own document only.
  ProcResult r3 = run({"-strict"});
  EXPECT_EQ(r3.status, 0) << r3.out;
  requests = backend.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[6].body, copy());
  EXPECT_TRUE(contains(r3.out, httpLine("OK"))) << r3.out;
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(unqueuedAtAttempt.load(), 0);
}

// A final refusal of this run's document removes it at once, and says where its copy is.
TEST_F(OutboxRun, FinalRefusalOfThisRunsDocument) {
  HttpServer backend(Reply::with(400));
  configure(backend.url("/api/benchmark"));
  ProcResult r = run({"-strict"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_TRUE(contains(r.out, httpLine("FAIL 400") +
                                  "INFO: Payload enregistré dans bench_payload_last.json\n"
                                  "WARN: Payload refusé par le backend (FAIL 400, clé " +
                                  backend.requests()[0].header("Idempotency-Key") +
                                  "), retiré de la file d'attente ; copie : "
                                  "bench_payload_last.json\n"))
      << r.out;
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(contains(r.out, "mis en attente")) << r.out;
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
    // Later runs stop at the oldest waiting document: their own is not tried.
    EXPECT_TRUE(contains(r.out, i == 0 ? httpLine("ERROR") + "Erreur: POST \"" + noListener + "\": "
                                       : httpLine("SKIPPED")))
        << r.out;
    EXPECT_FALSE(contains(r.out, "nouvel essai"));
    queued.push_back(queuedName(r.out));
    ASSERT_FALSE(queued.back().empty()) << r.out;
    const std::string warn =
        "WARN: file d'attente pleine (2 au plus), les plus anciens : 1 "
        "payload(s) supprimé(s) : " +
        queued.front().substr(17, 36) + " (";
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
                                  httpLine("FAIL 503") + "WARN: Payload mis en attente dans "))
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
  EXPECT_TRUE(contains(r.out, httpLine("FAIL 503") + "WARN: Payload mis en attente dans "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "WARN: exécution interrompue (signal 15)\n")) << r.out;
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(waiting().size(), 1u);
  EXPECT_TRUE(contains(waiting()[0], requests[0].header("Idempotency-Key")));
  EXPECT_EQ(testsupport::readFile(outbox() + "/" + waiting()[0]), requests[0].body);
}

// -send-queued shares the run's deadline across the round: with slow answers it ends at the
// deadline, the rest kept, and a refused token is named with its status and key at WARN.
TEST_F(OutboxRun, SendQueuedEndsAtTheDeadlineAndNamesWhatStoppedIt) {
  std::atomic<int> answer{201};
  HttpServer backend([&](const RecordedRequest&) {
    if (answer == 201) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Reply::with(answer.load());
  });
  configure(backend.url("/api/benchmark"), {.http = "{retries: 0, timeout_s: 5}", .runtimeS = 3});
  const std::vector<std::string> keys = seed(12);

  answer = 401;
  ProcResult refused = run({"-send-queued", "-strict"});
  EXPECT_EQ(refused.status, 3) << refused.out;
  EXPECT_TRUE(contains(refused.out, "WARN: envoi arrêté au payload en attente " + keys[0] +
                                        " (FAIL 401) : le reste attend\n"))
      << refused.out;
  EXPECT_EQ(backend.requests().size(), 1u);

  answer = 201;
  ProcResult slow = run({"-send-queued", "-strict", "-json"});
  EXPECT_EQ(slow.status, 3) << slow.err;
  EXPECT_LT(slow.seconds, 7) << "the round outlasted the run's deadline";
  // The attempt under way at the deadline ends with it, unanswered: its document stays too.
  EXPECT_LE(backend.requests().size(), 1u + 3u);
  EXPECT_TRUE(contains(slow.err, "WARN: envoi arrêté au payload en attente ")) << slow.err;
  const auto summary = nlohmann::json::parse(slow.out);
  const std::size_t delivered = summary["delivered"];
  EXPECT_GE(delivered, 1u);
  EXPECT_EQ(summary, (nlohmann::json{{"outbox", outbox()},
                                     {"delivered", delivered},
                                     {"dropped", 0},
                                     {"queued", 12 - delivered}}));
  EXPECT_EQ(waiting().size(), 12 - delivered);
}

// A look at the outbox changes nothing: its mode stays, and so does a stale temporary file that a
// send would clear away.
TEST_F(OutboxRun, ListingChangesNothing) {
  configure("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api/benchmark");
  const std::vector<std::string> keys = seed(2, 0755);
  testsupport::writeFile(outbox() + "/.tmp-stale", "{", 0600);
  const struct timeval old[2] = {{.tv_sec = time(nullptr) - 7200, .tv_usec = 0},
                                 {.tv_sec = time(nullptr) - 7200, .tv_usec = 0}};
  ASSERT_EQ(utimes((outbox() + "/.tmp-stale").c_str(), old), 0);
  for (const auto& args : {std::vector<std::string>{"-list-queued"},
                           std::vector<std::string>{"-list-queued", "-json"}}) {
    ProcResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, keys[1])) << r.out;
    struct stat st{};
    ASSERT_EQ(stat(outbox().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::exists(outbox() + "/.tmp-stale"));
  }
}

}  // namespace
