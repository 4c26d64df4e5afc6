// Submission of the payload, through the built binary against real loopback backends.
#include "deliver/submit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_version.h"
#include "exec/progress.h"
#include "support/glob.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::ProcResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

const std::string kToken = "tok-3f9a-e2e-only";

// A short run: every benchmark off, raw capture off, a small deadline.
std::string configFor(const std::string& url) {
  return "backend:\n  url: \"" + url +
         "\"\n"
         "runtime:\n  max_total_runtime_s: 1\n"
         "logging:\n  capture_raw_output: false\n"
         "payload:\n  dir: \".\"\n"
         "benchmarks:\n"
         "  cpu_sysbench: {enabled: false}\n  memory_sysbench: {enabled: false}\n"
         "  disk_fio: {enabled: false}\n  network_iperf3: {enabled: false}\n";
}

struct Env {
  std::map<std::string, std::optional<std::string>> vars = testsupport::noProxyEnv();
  Env& token(std::optional<std::string> t) {
    vars["API_TOKEN"] = std::move(t);
    return *this;
  }
};

ProcResult runIn(const TempDir& dir, const std::string& config,
                 const std::vector<std::string>& args, const Env& env) {
  testsupport::writeFile(dir / "config.yaml", config);
  return testsupport::runClient(args, {.cwd = dir.path(), .env = env.vars, .timeoutSeconds = 60});
}

std::string httpLine(const std::string& status) {
  return exec::progressLine(6, 6, "Envoi HTTP", status, false);
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The request as the backend must see it, and the copy equal to its body.
void expectPayloadRequest(const RecordedRequest& r, const TempDir& dir) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/benchmark");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  // The backend's logs tell the client and its version from other traffic.
  EXPECT_EQ(r.header("User-Agent"), "bench-client/" BENCH_VERSION);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // Sent even without retries: a UUID version 4.
  const std::string key = r.header("Idempotency-Key");
  EXPECT_TRUE(
      RE2::FullMatch(key, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << key;
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.body, testsupport::readFile(dir / "bench_payload_last.json"));
  EXPECT_TRUE(nlohmann::json::accept(r.body));
}

TEST(Submit, BackendAnswers) {
  const struct {
    const char* name;
    Reply reply;  // the answer on /api/benchmark; /final answers 200
    std::string status;
    size_t requests;
    const char* secondMethod;  // of the request on /final after a redirect
  } kCases[] = {
      {"201 created", Reply::with(201), "OK", 1, ""},
      {"200 with a body that is never read", Reply::with(200, std::string(1 << 20, 'x')), "OK", 1,
       ""},
      {"300 not followed", Reply::redirect(300, "/final"), "FAIL 300", 1, ""},
      {"404", Reply::with(404, "<html>nope</html>", "text/html"), "FAIL 404", 1, ""},
      {"500", Reply::with(500), "FAIL 500", 1, ""},
      // Followed, these would turn the POST into a GET without body: the submission was not
      // received, whatever the last answer says.
      {"301 is the final answer", Reply::redirect(301, "/final"), "FAIL 301", 1, ""},
      {"302 is the final answer", Reply::redirect(302, "/final"), "FAIL 302", 1, ""},
      {"303 is the final answer", Reply::redirect(303, "/final"), "FAIL 303", 1, ""},
      {"307 repeats the POST", Reply::redirect(307, "/final"), "OK", 2, "POST"},
      {"308 repeats the POST", Reply::redirect(308, "/final"), "OK", 2, "POST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServer backend(
        [&](const RecordedRequest& r) { return r.path == "/final" ? Reply::with(200) : c.reply; });
    TempDir dir;
    auto run = runIn(dir, configFor(backend.url("/api/benchmark")), {}, Env().token(kToken));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "[6/6] Envoi Backend...\n" + httpLine(c.status) +
                                      "INFO: Payload enregistré dans bench_payload_last.json\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "Erreur: "));
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), c.requests);
    expectPayloadRequest(requests[0], dir);
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].path, "/final");
      EXPECT_EQ(requests[1].method, c.secondMethod);
      EXPECT_EQ(requests[1].body, std::string(c.secondMethod) == "POST" ? requests[0].body : "");
    }
  }
}

TEST(Submit, FailedSendsPrintErrorAndStillSave) {
  HttpServer tls(Reply::with(201), /*tls=*/true);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api/benchmark";
  const struct {
    const char* name;
    std::string config;
    std::string error;  // the "Erreur:" line, "*" standing for any text
  } kCases[] = {
      {"connection refused", configFor(refused), "Erreur: POST \"" + refused + "\": *"},
      {"password in the URL kept out of the message",
       configFor("http://user:s3cret@127.0.0.1:" + refused.substr(17)),
       "Erreur: POST \"http://user:xxxxx@127.0.0.1:" + refused.substr(17) + "\": *"},
      {"scheme-less URL", configFor("127.0.0.1:8007/api/benchmark"),
       "Erreur: POST \"127.0.0.1:8007/api/benchmark\": invalid URL*"},
      {"other scheme", configFor("ftp://127.0.0.1/x"),
       "Erreur: POST \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"self-signed certificate", configFor(tls.url("/api/benchmark")),
       "Erreur: POST \"" + tls.url("/api/benchmark") + "\": *certificate*"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto run = runIn(dir, c.config, {}, Env().token(kToken));
    EXPECT_EQ(run.status, 0);
    size_t at = run.out.find(httpLine("ERROR"));
    ASSERT_NE(at, std::string::npos) << run.out;
    std::string errorLine = run.out.substr(at + httpLine("ERROR").size());
    errorLine = errorLine.substr(0, errorLine.find('\n'));
    EXPECT_TRUE(testsupport::globMatch(errorLine, c.error)) << errorLine;
    EXPECT_FALSE(contains(run.out, kToken));
    EXPECT_FALSE(contains(run.out, "s3cret"));
    EXPECT_TRUE(std::filesystem::exists(dir / "bench_payload_last.json"));
    EXPECT_TRUE(contains(run.out, "INFO: Payload enregistré dans bench_payload_last.json\n"));
  }
  EXPECT_TRUE(tls.requests().empty());  // the handshake failed before any request
}

TEST(Submit, SilentBackendTimesOutAfterFifteenSeconds) {
  HttpServer silent(Reply::silent());
  TempDir dir;
  auto run = runIn(dir, configFor(silent.url("/api/benchmark")), {}, Env().token(kToken));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, httpLine("ERROR") + "Erreur: POST \"" +
                                    silent.url("/api/benchmark") + "\": Operation timed out"))
      << run.out;
  EXPECT_EQ(silent.requests().size(), 1u);  // no retry
  EXPECT_TRUE(std::filesystem::exists(dir / "bench_payload_last.json"));
}

TEST(Submit, TokenRules) {
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::string authorization;
    bool infoLine;
    std::string secret;  // must never be shown or traced
  } kCases[] = {
      {"set", kToken, "Bearer " + kToken, false, kToken},
      // An empty value still counts as set; the server side trims the trailing space.
      {"set but empty", "", "Bearer", false, ""},
      {"unset: fallback", std::nullopt, std::string("Bearer ") + BENCH_FALLBACK_TOKEN, true,
       BENCH_FALLBACK_TOKEN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServer backend(Reply::with(201));
    TempDir dir;
    auto run = runIn(dir, configFor(backend.url("/api/benchmark")), {"-debug"}, Env().token(c.env));
    EXPECT_EQ(run.status, 0);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string auth = requests[0].header("Authorization");
    EXPECT_TRUE(auth == c.authorization || auth == c.authorization + " ") << auth;
    EXPECT_EQ(contains(run.out, "INFO: API_TOKEN absent, envoi avec token de test"), c.infoLine);
    EXPECT_EQ(contains(run.out, "[DEBUG] API_TOKEN fourni via l'environnement.\n"), !c.infoLine);
    EXPECT_TRUE(contains(run.out, httpLine("OK")));
    if (!c.secret.empty()) {
      EXPECT_FALSE(contains(run.out, c.secret));
      std::string log = testsupport::readFile(dir / "debug.log");
      EXPECT_FALSE(log.empty());
      EXPECT_FALSE(contains(log, c.secret));
    }
  }
}

TEST(Submit, ControlCharacterInTokenIsRefusedWithoutLeakingIt) {
  HttpServer backend(Reply::with(201));
  TempDir dir;
  auto run =
      runIn(dir, configFor(backend.url("/api/benchmark")), {}, Env().token("abc\r\nX-Injected: 1"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, httpLine("ERROR") + "Erreur: POST \"" +
                                    backend.url("/api/benchmark") +
                                    "\": invalid Authorization header value"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "X-Injected"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST(Submit, DryRunPrintsTheDocumentAndSendsNothing) {
  HttpServer backend(Reply::with(201));
  TempDir dir;
  auto run =
      runIn(dir, configFor(backend.url("/api/benchmark")), {"-dry-run"}, Env().token(std::nullopt));
  EXPECT_EQ(run.status, 0);
  const std::string saved = testsupport::readFile(dir / "bench_payload_last.json");
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(contains(run.out, "[6/6] Envoi Backend...\nDRY RUN: Payload non envoyé.\n" + saved +
                                    "\nINFO: Payload enregistré dans bench_payload_last.json\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "Envoi HTTP"));
  EXPECT_FALSE(contains(run.out, "API_TOKEN"));
  EXPECT_TRUE(backend.requests().empty());
}

// A config.yaml with nothing but backend.url: everything else is zero.
TEST(Submit, ConfigWithOnlyBackendURL) {
  HttpServer backend(Reply::with(201));
  TempDir dir;
  auto run = runIn(dir, "backend:\n  url: " + backend.url("/api/benchmark") + "\n", {"-debug"},
                   Env().token(kToken));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out,
                       "[DEBUG] Poids benchmarks : map[]\n"
                       "[DEBUG] Scores normalisés : cpu=0.00 mem=0.00 disk=0.00 "
                       "net=0.00\n" +
                           exec::progressLine(4, 6, "Score", "0.00", false)))
      << run.out;
  // The deadline expired at once, yet the POST is sent.
  EXPECT_TRUE(contains(run.out, httpLine("OK")));
  const std::string copy =
      std::filesystem::canonical(dir.path()).string() + "/bench_payload_last.json";
  EXPECT_TRUE(contains(run.out, "INFO: Payload enregistré dans " + copy + "\n")) << run.out;
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, testsupport::readFile(copy));
  auto doc = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(doc["results"]["global_score"], 0);
  EXPECT_EQ(doc["results"]["cpu"]["score"], 0);
  EXPECT_TRUE(doc["hardware"]["raw_info"].is_null());  // raw capture off
  EXPECT_EQ(doc["raw_info"], nlohmann::json({{"debug", "active"}}));
}

}  // namespace

namespace {

// An interruption ends a POST that is still waiting instead of holding the run 15 s: the client
// is interrupted once the backend holds its request.
TEST(Submit, InterruptAbortsAWaitingPost) {
  TempDir dir;
  HttpServer silent([&](const RecordedRequest&) {
    testsupport::writeFile(dir / "request-arrived", "");
    return Reply::silent();
  });
  testsupport::writeFile(dir / "config.yaml", configFor(silent.url("/api/benchmark")));
  auto run = testsupport::runProcess(
      {"sh", "-c",
       "\"$0\" & pid=$!; while [ ! -e request-arrived ]; do sleep 0.05; done; kill -INT $pid; "
       "wait $pid",
       testsupport::clientPath()},
      {.cwd = dir.path(), .env = Env().token(kToken).vars, .timeoutSeconds = 60});
  EXPECT_EQ(run.status, 130) << run.out;
  EXPECT_LT(run.seconds, 10) << "the POST waited for its time-out";
  EXPECT_TRUE(contains(run.out, httpLine("ERROR") + "Erreur: POST \"" +
                                    silent.url("/api/benchmark") + "\": interrupted\n"))
      << run.out;
}

}  // namespace

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The token from a file (API_TOKEN_FILE) or, when neither variable is set, from the systemd
// credential; a file others could read or swap is refused with a WARN and the test token is sent.
TEST(Submit, TokenFromAFileOrTheCredential) {
  const std::string fallback = std::string("Bearer ") + BENCH_FALLBACK_TOKEN;
  const std::string secret = "tok-from-file-81c4";
  const struct {
    const char* name;
    std::string content;
    int mode;         // of the token file; 0: no file
    const char* via;  // "file" (API_TOKEN_FILE), "credential", "both"
    bool apiToken;    // API_TOKEN set as well
    std::string authorization;
    std::string warn;  // "" when none; {p}: the file's path
  } kCases[] = {
      {"file", secret + "\n", 0600, "file", false, "Bearer " + secret, ""},
      {"file with CRLF", secret + "\r\n", 0400, "file", false, "Bearer " + secret, ""},
      {"file without a line end", secret, 0600, "file", false, "Bearer " + secret, ""},
      {"file readable by others", secret + "\n", 0644, "file", false, fallback,
       "WARN: Impossible de lire le token {p} (open {p}: readable by group or others), "
       "tentative fallback...\n"},
      {"file writable by the group", secret + "\n", 0620, "file", false, fallback,
       "WARN: Impossible de lire le token {p} (open {p}: writable by group or others), "
       "tentative fallback...\n"},
      {"file missing", "", 0, "file", false, fallback,
       "WARN: Impossible de lire le token {p} (open {p}: No such file or directory), "
       "tentative fallback...\n"},
      {"API_TOKEN wins", secret + "\n", 0600, "file", true, "Bearer " + kToken, ""},
      {"credential", secret + "\n", 0400, "credential", false, "Bearer " + secret, ""},
      {"no credential file: quietly the test token", "", 0, "credential", false, fallback, ""},
      {"the file wins over the credential", "other\n", 0600, "both", false, "Bearer other", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServer backend(Reply::with(201));
    TempDir dir, secrets;
    const std::string via = c.via;
    const std::string path = secrets / (via == "file" ? "token" : "api_token");
    if (c.mode != 0) testsupport::writeFile(path, c.content, c.mode);
    Env env = Env().token(c.apiToken ? std::optional(kToken) : std::nullopt);
    env.vars["API_TOKEN_FILE"] = std::nullopt;
    env.vars["CREDENTIALS_DIRECTORY"] = std::nullopt;
    if (via == "file") env.vars["API_TOKEN_FILE"] = path;
    if (via != "file") env.vars["CREDENTIALS_DIRECTORY"] = secrets.path();
    if (via == "both") {
      testsupport::writeFile(secrets / "token", "other\n", 0600);
      testsupport::writeFile(secrets / "api_token", secret + "\n", 0400);
      env.vars["API_TOKEN_FILE"] = secrets / "token";
    }
    // A stand-in run by the inventory shows what a child gets in its environment: lscpu, the
    // first tool of the run, so that it still runs before the one-second deadline on a busy
    // machine.
    TempDir bin;
    testsupport::writeScript(bin / "lscpu", "env > '" + (dir / "child-env") + "'; echo x");
    env.vars["PATH"] = bin.path() + ":/usr/bin:/bin:/usr/sbin:/sbin";
    // The stand-in must get to run on a loaded machine: a deadline longer than the others'.
    const std::string config = replaceAll(configFor(backend.url("/api/benchmark")),
                                          "max_total_runtime_s: 1\n", "max_total_runtime_s: 30\n");
    auto run = runIn(dir, config, {"-debug"}, env);
    EXPECT_EQ(run.status, 0);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), c.authorization);
    const std::string warn = replaceAll(c.warn, "{p}", path);
    EXPECT_EQ(contains(run.out, "WARN: Impossible de lire le token"), !warn.empty()) << run.out;
    if (!warn.empty()) {
      EXPECT_TRUE(contains(run.out, warn)) << run.out;
    }
    EXPECT_EQ(contains(run.out, "INFO: API_TOKEN absent, envoi avec token de test"),
              c.authorization == fallback);
    for (const std::string& shown : {run.out, run.err, testsupport::readFile(dir / "debug.log"),
                                     testsupport::readFile(dir / "child-env")}) {
      EXPECT_FALSE(contains(shown, secret));
      EXPECT_FALSE(contains(shown, "other\n"));
    }
    const std::string childEnv = testsupport::readFile(dir / "child-env");
    EXPECT_FALSE(childEnv.empty());
    EXPECT_FALSE(contains(childEnv, "API_TOKEN")) << childEnv;
  }
}

}  // namespace

namespace {

// backend.auth.token_file naming a FIFO or a device node: refused from its type alone, never
// opened. A writer blocked on the FIFO would be let through by an open for reading.
TEST(Submit, TokenFileThatIsNoRegularFileIsNeverOpened) {
  for (const char* name : {"API_TOKEN", "API_TOKEN_FILE", "CREDENTIALS_DIRECTORY"}) unsetenv(name);
  TempDir dir;
  const std::string fifo = dir / "token";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writerThrough{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    writerThrough = true;
    if (fd >= 0) close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits in open
  const auto fromFifo = deliver::tokenSource({.token_file = fifo});
  const auto fromDevice = deliver::tokenSource({.token_file = "/dev/null"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(writerThrough.load()) << "the FIFO was opened";
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
  writer.join();
  if (reader >= 0) close(reader);
  ASSERT_FALSE(fromFifo.ok());
  EXPECT_NE(fromFifo.error().find("a FIFO, not a regular file"), std::string::npos)
      << fromFifo.error();
  ASSERT_FALSE(fromDevice.ok());
  EXPECT_NE(fromDevice.error().find("a device, not a regular file"), std::string::npos)
      << fromDevice.error();
}

}  // namespace
