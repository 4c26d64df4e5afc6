// The configuration chain (local file, remote URL, embedded default) with its exact lines, in
// this process against real loopback servers, and the decoding failures through the binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

#include "bench_version.h"
#include "config/config.h"
#include "config/scoped_config.h"
#include "exec/switches.h"
#include "support/glob.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::TempDir;

// The build supplies this URL as a macro; finding it in config::cfg.backend.url proves that the
// embedded default was the document decoded.
const std::string kDefaultURL = BENCH_DEFAULT_BACKEND_URL;
const std::string kEmbedded = "INFO: Utilisation de la configuration embarquée (fallback).";

// The newline that ends the text adds no empty last element, but a blank line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b". Tests that compare line counts therefore notice stray
// blank output.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: it would be found at each
// position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The expected text is the pattern, so the argument order matters: a * in it covers wording that
// comes from a library or the system.
bool lineMatches(const std::string& line, const std::string& expected) {
  return testsupport::globMatch(line, expected);
}

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the chdir, because the working directory belongs to the whole process and later
    // tests inherit whatever is left behind.
    oldCwd_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The expected lines include [DEBUG] ones, which are printed only with this switch on.
    exec::debug = true;
    // A proxy set in the caller's environment could divert requests meant for the loopback
    // servers.
    testsupport::clearProxyEnv();
  }
  void TearDown() override {
    exec::debug = false;
    // This runs before the members are destroyed, so the process has already left dir_ when that
    // object goes away. It also recovers from a test that deleted its own working directory.
    std::filesystem::current_path(oldCwd_);
  }

  // What one load gave: the error stays empty on success, and lines holds the printed lines in
  // order, so tests can check both the count and the sequence.
  struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;  // without the final trace and debug.log warnings
    // Set when the trace of the decoded configuration was printed, which tells a completed load
    // from one that stopped at decoding.
    bool tracedConfig = false;
  };

  Outcome load(const std::string& url) {
    testing::internal::CaptureStdout();
    auto st = config::loadConfig({.remoteURL = url});
    std::string out = testing::internal::GetCapturedStdout();
    Outcome o{
        .ok = st.ok(), .error = st.ok() ? "" : st.error(), .lines = {}, .tracedConfig = false};
    for (const auto& line : splitLines(out)) {
      if (line.starts_with("[WARN] impossible d'écrire dans debug.log")) continue;
      if (line.starts_with("[DEBUG] Config chargée : {")) {
        o.tracedConfig = true;
        continue;
      }
      o.lines.push_back(line);
    }
    return o;
  }

  // Valid for tests that stay in dir_; ChainOfSources moves to a new directory for each case and
  // builds its own path.
  std::string localPath() const { return dir_.path() + "/config.yaml"; }

  TempDir dir_;
  std::filesystem::path oldCwd_;
  config::ScopedConfig config_;  // what loadConfig writes goes with the test
};

TEST_F(LoadConfig, ChainOfSources) {
  // A remote document may not send the token elsewhere: its mark is a key it may set.
  HttpServer doc(Reply::with(200, "runtime: {locale: remote}\n"));
  HttpServer notFound(Reply::with(404, "<html><body>Not found</body></html>", "text/html"));
  HttpServer redirect(Reply::redirect(302, doc.url("/config.yaml")));
  HttpServer tls(Reply::with(200, "runtime: {locale: remote}\n"), /*tls=*/true);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/c";
  const std::string absent =
      "[DEBUG] Aucun config.yaml local ({p}) : stat {p}: No such file or directory";

  const struct {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    std::string url;
    std::vector<std::string> lines;  // {p}: the local path, {u}: the URL
    std::string backendURL;          // tells which document was decoded
  } kCases[] = {
      {"local file",
       [](const std::string& d) {
         testsupport::writeFile(d + "/config.yaml", "backend: {url: local}\n");
       },
       "",
       {"INFO: Configuration locale chargée depuis {p}.", "[DEBUG] Contenu de {p} : 22 octets"},
       "local"},
      {"local file wins over the URL",
       [](const std::string& d) {
         testsupport::writeFile(d + "/config.yaml", "backend: {url: local}\n");
       },
       doc.url("/never"),
       {"INFO: Configuration locale chargée depuis {p}.", "[DEBUG] Contenu de {p} : 22 octets"},
       "local"},
      {"empty local file",
       [](const std::string& d) { testsupport::writeFile(d + "/config.yaml", ""); },
       "",
       {"INFO: Configuration locale chargée depuis {p}.", "[DEBUG] Contenu de {p} : 0 octets"},
       ""},
      {"directory named config.yaml",
       [](const std::string& d) { std::filesystem::create_directory(d + "/config.yaml"); },
       "",
       {"[DEBUG] Aucun config.yaml local ({p}) : <nil>", kEmbedded},
       kDefaultURL},
      {"no local file, no URL", [](const std::string&) {}, "", {absent, kEmbedded}, kDefaultURL},
      {"link to a file that cannot be read",
       [](const std::string& d) {
         std::filesystem::create_symlink("/proc/self/mem", d + "/config.yaml");
       },
       "",
       {"WARN: Impossible de lire {p} (open {p}: symbolic link refused), tentative fallback...",
        kEmbedded},
       kDefaultURL},
      {"remote document",
       [](const std::string&) {},
       doc.url("/config.yaml"),
       {absent, "INFO: Configuration distante chargée."},
       "remote"},
      {"remote redirect followed",
       [](const std::string&) {},
       redirect.url("/old"),
       {absent, "INFO: Configuration distante chargée."},
       "remote"},
      {"remote 404 page",
       [](const std::string&) {},
       notFound.url("/config.yaml"),
       {absent,
        "WARN: Impossible de charger la config distante (GET \"{u}\": HTTP 404), tentative "
        "fallback...",
        kEmbedded},
       kDefaultURL},
      {"remote refused",
       [](const std::string&) {},
       refused,
       {absent,
        "WARN: Impossible de charger la config distante (GET \"{u}\": *), tentative fallback...",
        kEmbedded},
       kDefaultURL},
      {"remote self-signed certificate",
       [](const std::string&) {},
       tls.url("/config.yaml"),
       {absent, "WARN: Impossible de charger la config distante (GET \"{u}\": *certificate*",
        kEmbedded},
       kDefaultURL},
      {"remote URL without scheme",
       [](const std::string&) {},
       "127.0.0.1:8007/config.yaml",
       {absent, "WARN: Impossible de charger la config distante (GET \"{u}\": invalid URL*",
        kEmbedded},
       kDefaultURL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    c.setup(d.path());
    Outcome o = load(c.url);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.tracedConfig);
    ASSERT_EQ(o.lines.size(), c.lines.size()) << ::testing::PrintToString(o.lines);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      std::string expected =
          replaceAll(replaceAll(c.lines[i], "{p}", d.path() + "/config.yaml"), "{u}", c.url);
      EXPECT_TRUE(lineMatches(o.lines[i], expected)) << o.lines[i] << "\n  vs " << expected;
    }
    EXPECT_EQ(config::cfg.runtime.locale == "remote" ? "remote" : config::cfg.backend.url,
              c.backendURL);
  }
  EXPECT_EQ(doc.requests().size(), 2u);  // the direct fetch and the redirected one, never /never
  for (const auto& r : doc.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/config.yaml");
    EXPECT_EQ(r.header("User-Agent"), "bench-client/" BENCH_VERSION);
    EXPECT_TRUE(r.body.empty());
  }
}

// Root without its file-access overrides in this thread's effective set, so that a mode 000 file
// refuses it as it refuses anyone; they come back when it goes.
class WithoutFileOverrides {
 public:
  WithoutFileOverrides() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      less[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithoutFileOverrides() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverrides(const WithoutFileOverrides&) = delete;
  WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(LoadConfig, PermissionDeniedFileFallsBack) {
  WithoutFileOverrides unprivileged;
  if (geteuid() == 0 && !unprivileged.ok())
    GTEST_SKIP() << "root cannot set its capabilities aside";
  testsupport::writeFile(localPath(), "backend: {url: local}\n", 0);
  Outcome o = load("");
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0], "WARN: Impossible de lire " + localPath() + " (open " + localPath() +
                            ": Permission denied), tentative fallback...");
  EXPECT_EQ(config::cfg.backend.url, kDefaultURL);
}

// The working directory may be shared (/tmp): a config.yaml that another user could have planted
// or can still change is not used, and nothing blocks on it.
TEST_F(LoadConfig, PreparedLocalFilesAreRefused) {
  const bool root = geteuid() == 0;
  // If a link to this file were followed, backend.url would become "secret", which the final
  // comparison with the default URL would catch.
  const std::string secret = dir_ / "root-only";
  testsupport::writeFile(secret, "backend: {url: secret}\n", 0600);
  const std::string yaml = "backend: {url: local}\n";
  const struct {
    const char* name;
    std::function<void(const std::string& path)> setup;
    const char* reason;  // "" when the file is used
    // Set on rows that give a file to another user; without root they are skipped and the others
    // still run.
    bool needsRoot = false;
  } kCases[] = {
      {"link to a root-only file",
       [&](const std::string& p) { std::filesystem::create_symlink(secret, p); },
       "symbolic link refused"},
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "symbolic link refused"},
      {"FIFO nobody writes to", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "a FIFO, not a regular file"},
      {"group-writable", [&](const std::string& p) { testsupport::writeFile(p, yaml, 0664); },
       "writable by group or others"},
      {"world-writable", [&](const std::string& p) { testsupport::writeFile(p, yaml, 0666); },
       "writable by group or others"},
      {"larger than 1 MiB",
       [](const std::string& p) { testsupport::writeFile(p, "#" + std::string(1 << 20, 'x')); },
       "larger than 1048576 bytes"},
      {"exactly 1 MiB",
       [](const std::string& p) {
         // The limit is inclusive. The YAML line is 22 bytes and the # is one more, so 1048576 -
         // 23 filler characters bring the file to exactly 1048576 bytes; the row before it has
         // 1048577 and is refused.
         testsupport::writeFile(p, "backend: {url: local}\n#" + std::string((1 << 20) - 23, 'x'));
       },
       ""},
      {"owned by another user in a directory of ours",
       [&](const std::string& p) {
         // Only the file changes owner here; the directory stays with the user running the test.
         testsupport::writeFile(p, yaml);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "owned by another user (uid 65534)", true},
      // As root, the directory's owner would choose where the token goes.
      {"owned by the owner of the directory",
       [&](const std::string& p) {
         testsupport::writeFile(p, yaml);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         // File and directory now share the same foreign owner, and the file must still be
         // refused.
         ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
       },
       "owned by another user (uid 65534)", true},
      {"a second name of a root-only file",
       [&](const std::string& p) { ASSERT_EQ(link(secret.c_str(), p.c_str()), 0); },
       "hard link refused (2 names)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;  // chown needs root
    // Removing a link leaves its target alone, so the secret file survives for the hard-link row.
    // On the first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(localPath());
    // Undoes the row that gives the directory away; otherwise the following row would run in a
    // directory owned by someone else.
    ASSERT_EQ(chown(dir_.path().c_str(), geteuid(), getegid()), 0);
    c.setup(localPath());
    Outcome o = load("");
    ASSERT_TRUE(o.ok) << o.error;
    // An empty reason marks the one file that must be accepted, so the fallback checks below do
    // not apply to it.
    if (*c.reason == 0) {
      EXPECT_EQ(config::cfg.backend.url, "local");
      continue;
    }
    ASSERT_EQ(o.lines.size(), 2u) << ::testing::PrintToString(o.lines);
    EXPECT_EQ(o.lines[0], "WARN: Impossible de lire " + localPath() + " (open " + localPath() +
                              ": " + c.reason + "), tentative fallback...");
    EXPECT_EQ(o.lines[1], kEmbedded);
    EXPECT_EQ(config::cfg.backend.url, kDefaultURL);
  }
}

TEST_F(LoadConfig, UndeterminableWorkingDirectory) {
  TempDir gone;
  ASSERT_EQ(chdir(gone.path().c_str()), 0);
  // Removing the directory the process stands in makes the system unable to name it, which gives
  // the ENOENT text expected below.
  ASSERT_EQ(rmdir(gone.path().c_str()), 0);
  Outcome o = load("");
  ASSERT_TRUE(o.ok);
  // No path can be built, so a single debug line replaces the usual absent-file message and the
  // chain moves on to the embedded default.
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0],
            "[DEBUG] Impossible de déterminer le dossier d'exécution pour chercher config.yaml : "
            "getwd: No such file or directory");
  EXPECT_EQ(o.lines[1], kEmbedded);
}

// Falling back is for sources that cannot be obtained. Once a document has been read, failing to
// decode it is an error returned to the caller, whichever source it came from.
TEST_F(LoadConfig, DecodingErrorsDoNotFallBack) {
  // Valid YAML whose top level is a sequence: the fetch succeeds and only the shape is wrong.
  HttpServer broken(Reply::with(200, "- not\n- a mapping\n"));
  // A broken remote document stops: the embedded default is not tried.
  Outcome remote = load(broken.url("/c"));
  EXPECT_FALSE(remote.ok);
  EXPECT_NE(remote.error.find("must be a mapping"), std::string::npos) << remote.error;
  EXPECT_FALSE(remote.tracedConfig);
  // As the last line, it shows that no fallback message followed the successful fetch.
  EXPECT_EQ(remote.lines.back(), "INFO: Configuration distante chargée.");

  // A broken local file stops too, and the URL is not fetched.
  testsupport::writeFile(localPath(), "runtime: {max_total_runtime_s: [1]}\n");
  Outcome local = load(broken.url("/c"));
  EXPECT_FALSE(local.ok);
  EXPECT_NE(local.error.find("runtime.max_total_runtime_s"), std::string::npos) << local.error;
  // The one request dates from the first load; a second would mean that the URL was tried after
  // the local file failed.
  EXPECT_EQ(broken.requests().size(), 1u);
}

TEST_F(LoadConfig, RemoteThatNeverAnswersTimesOut) {
  // The server takes the request but sends no answer, so this test lasts as long as the client's
  // own time limit.
  HttpServer silent(Reply::silent());
  Outcome o = load(silent.url("/c"));
  ASSERT_TRUE(o.ok);
  // The three lines are the absent local file, the failed fetch and the embedded default, hence
  // the indexes 1 and 2 below.
  ASSERT_EQ(o.lines.size(), 3u);
  EXPECT_TRUE(lineMatches(o.lines[1], "WARN: Impossible de charger la config distante (GET \"" +
                                          silent.url("/c") +
                                          "\": *timed out*), tentative fallback..."))
      << o.lines[1];
  EXPECT_EQ(o.lines[2], kEmbedded);
}

// A remote document cannot choose local secrets or paths, nor send the token to a server other
// than its own; what it may set still applies.
TEST_F(LoadConfig, RemoteDocumentsKeepOffTheMachinesSettings) {
  const std::string refused = ": a remote configuration may not set this key ";
  const std::string local = refused + "(local settings come from the machine's files)";
  const std::string token = refused + "(the token goes to the configuration's own server only)";
  const struct {
    const char* name;
    std::string doc;       // "{self}": the configuration server's own origin
    std::string error;     // "" for a document taken
    std::string url = {};  // then backend.url
  } kCases[] = {
      {"the token file", "backend:\n  auth:\n    token_file: /etc/other/vault-token\n",
       "backend.auth" + local},
      {"the copy's directory", "payload: {dir: /etc/cron.d}\n", "payload.dir" + local},
      {"the copy's name", "payload: {prefix: ../x_}\n", "payload.prefix" + local},
      {"the scratch directory", "runtime: {temp_dir: /root}\n", "runtime.temp_dir" + local},
      {"the tools' path", "runtime: {path_prepend: [/tmp]}\n", "runtime.path_prepend" + local},
      {"another backend", "backend: {url: \"http://127.0.0.1:9/steal\"}\n", "backend.url" + token},
      {"the same host over another scheme", "backend: {url: \"{other-scheme}/api\"}\n",
       "backend.url" + token},
      {"its own server",
       "backend: {url: \"{self}/api/benchmark\"}\nbenchmarks: {disk_fio: {enabled: "
       "true}}\n",
       "", "{self}/api/benchmark"},
      {"an empty URL", "backend: {url: \"\"}\nraw_info: {include: [lscpu]}\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body;
    HttpServer server([&](const testsupport::RecordedRequest&) { return Reply::with(200, body); });
    const std::string self = server.url("");
    body = replaceAll(replaceAll(c.doc, "{self}", self), "{other-scheme}",
                      replaceAll(self, "http://", "https://"));
    Outcome o = load(server.url("/fleet.yaml"));
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(config::cfg.backend.url, replaceAll(c.url, "{self}", self));
      continue;
    }
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
  }
}

// The binary stops with status 1 on a document it cannot decode, before any other stage.
TEST(LoadConfigBinary, DecodingFailureIsFatal) {
  // Each error is used as a pattern, so the syntax-error row can end in * and leave the parser's
  // position and wording open. The other rows fix the line number and the full key path.
  const struct {
    const char* name;
    const char* yaml;
    const char* error;
  } kCases[] = {
      {"wrong kind", "runtime:\n  max_total_runtime_s: soon\n",
       "yaml: line 2: runtime.max_total_runtime_s: expected an integer, got the text \"soon\""},
      {"duplicate key", "payload:\n  dir: a\n  dir: b\n",
       "yaml: line 3: mapping key \"dir\" already defined at line 2"},
      {"not a mapping", "just text\n",
       "yaml: line 1: the document must be a mapping, not the text \"just text\""},
      {"syntax error", "backend: {url: x\n", "yaml-cpp: error at line *"},
      {"port out of range", "benchmarks:\n  network_iperf3:\n    enabled: true\n    port: 99999\n",
       "yaml: line 4: benchmarks.network_iperf3.port: 99999 is outside 1-65535"},
      {"negative size", "raw_info: {max_size_kb: -5}\n",
       "yaml: line 1: raw_info.max_size_kb: -5 is negative"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testsupport::writeFile(d / "config.yaml", c.yaml);
    auto r = testsupport::runClient({}, {.cwd = d.path(), .env = testsupport::noProxyEnv()});
    EXPECT_EQ(r.status, 1);
    auto lines = splitLines(r.out);
    // Stage header, source found, fatal error: a fourth line would mean that the run continued or
    // tried another source.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "[1/6] Configuration...");
    EXPECT_EQ(lines[1], "INFO: Configuration locale chargée depuis " + d.path() + "/config.yaml.");
    EXPECT_TRUE(lineMatches(lines[2], std::string("FATAL: Erreur chargement config: ") + c.error))
        << lines[2];
    // A run that went on to write its payload would have left this file in the working directory.
    EXPECT_FALSE(std::filesystem::exists(d / "bench_payload_last.json"));
  }
}

TEST(LoadConfigBinary, BrokenRemoteDocumentIsFatal) {
  // The sequence is never closed, so the parser itself fails, unlike a well-formed document of the
  // wrong shape.
  HttpServer broken(Reply::with(200, "[1, 2"));
  TempDir d;
  auto r = testsupport::runClient({"-config-url", broken.url("/c")},
                                  {.cwd = d.path(), .env = testsupport::noProxyEnv()});
  EXPECT_EQ(r.status, 1);
  // Searching for both lines as one string also proves that nothing was printed between them.
  EXPECT_NE(r.out.find("INFO: Configuration distante chargée.\nFATAL: Erreur chargement config: "
                       "yaml-cpp: error at line"),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

// An interruption ends a remote fetch that is still waiting; the run then stops.
TEST(LoadConfigBinary, InterruptAbortsAWaitingFetch) {
  // Declared before the server because the handler writes into it: destruction runs in reverse
  // order, so the server goes first.
  TempDir d;
  // The marker file tells the shell script that the request has arrived. Without it the signal
  // could be sent before the fetch began, and the test would exercise another path.
  HttpServer silent([&](const testsupport::RecordedRequest&) {
    testsupport::writeFile(d / "request-arrived", "");
    return Reply::silent();
  });
  // The two arguments after the script become $0 and $1. A non-interactive shell starts background
  // commands with SIGINT ignored, so the client has to install its own handler for the kill to
  // act. The final wait passes the client's exit status on as the script's own.
  auto r = testsupport::runProcess(
      {"sh", "-c",
       "\"$0\" -config-url \"$1\" & pid=$!; while [ ! -e request-arrived ]; do sleep 0.05; done; "
       "kill -INT $pid; wait $pid",
       testsupport::clientPath(), silent.url("/c")},
      {.cwd = d.path(), .env = testsupport::noProxyEnv(), .timeoutSeconds = 60});
  // 130 is the usual 128 plus signal number 2, SIGINT.
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_LT(r.seconds, 8) << "the fetch waited for its time-out";
  // The interrupted fetch is still reported like any failed source, with the embedded default
  // announced next; the exit status is what shows that the run stopped.
  EXPECT_NE(r.out.find("WARN: Impossible de charger la config distante (GET \"" + silent.url("/c") +
                       "\": interrupted), tentative fallback...\n" + kEmbedded),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

// -config PATH takes the place of ./config.yaml; an explicit file that cannot be used stops the
// run instead of falling through to the next source.
TEST(LoadConfigBinary, ExplicitFile) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    std::string error;  // "" when the file is used
  } kCases[] = {
      {"used", [](const std::string& p) { testsupport::writeFile(p, "payload: {prefix: x_}\n"); },
       ""},
      {"missing", [](const std::string&) {}, "open {p}: No such file or directory"},
      {"group-writable",
       [](const std::string& p) { testsupport::writeFile(p, "payload: {prefix: x_}\n", 0664); },
       "open {p}: writable by group or others"},
      {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0755); },
       "open {p}: a directory, not a regular file"},
      {"a link",
       [](const std::string& p) {
         // The target would be accepted under its own name, so the link alone causes the refusal.
         testsupport::writeFile(p + ".real", "payload: {prefix: x_}\n");
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "open {p}: symbolic link refused"},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
       "open {p}: a FIFO, not a regular file"},
      {"too large",
       [](const std::string& p) { testsupport::writeFile(p, std::string((1 << 20) + 1, '#')); },
       "open {p}: larger than 1048576 bytes"},
  };
  // Shared by all rows and expected to stay unused, so the check at the end of each pass covers
  // the earlier rows too.
  HttpServer remote(Reply::with(200, "payload: {prefix: remote_}\n"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two directories keep the chosen file apart from the working directory, where a different
    // config.yaml is waiting.
    TempDir work, etc;
    const std::string path = etc / "chosen.yaml";
    c.prepare(path);
    // Neither the working directory's file nor the URL is looked at.
    testsupport::writeFile(work / "config.yaml", "payload: {prefix: local_}\n");
    auto r = testsupport::runClient({"-dry-run", "-config", path, "-config-url", remote.url("/c")},
                                    {.cwd = work.path(), .env = testsupport::noProxyEnv()});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("INFO: Configuration locale chargée depuis " + path + ".\n"),
                std::string::npos)
          << r.out;
      // The output name is built from the prefix, so x_last.json shows that the values of the
      // chosen file were used, not only its path printed.
      EXPECT_TRUE(std::filesystem::exists(work / "x_last.json"));
    } else {
      EXPECT_EQ(r.status, 1);
      // Comparing the whole output rules out any warning or fallback line between the stage header
      // and the error.
      EXPECT_EQ(r.out, "[1/6] Configuration...\nFATAL: Erreur chargement config: " +
                           replaceAll(c.error, "{p}", path) + "\n");
      // This name would appear if the run had used the working directory's file, whose prefix is
      // local_.
      EXPECT_FALSE(std::filesystem::exists(work / "local_last.json"));
    }
    EXPECT_TRUE(remote.requests().empty());
  }
}

}  // namespace

namespace {

TEST(LoadConfigBinary, UnknownKeysWarnAndTheRunGoesOn) {
  TempDir d;
  // The misspelt key is on the fourth line of this text, which is the line number the warning must
  // give.
  testsupport::writeFile(d / "config.yaml", "payload:\n  dir: \".\"\nbackend:\n  urll: http://x\n");
  auto r = testsupport::runClient({"-dry-run"}, {.cwd = d.path()});
  EXPECT_EQ(r.status, 0);
  // One string covers three consecutive lines, which fixes the order: source, warning, then the
  // stage reported as OK.
  EXPECT_NE(r.out.find("INFO: Configuration locale chargée depuis " + d.path() +
                       "/config.yaml.\nWARN: clé de configuration inconnue ignorée : backend.urll "
                       "(ligne 4)\n[1/6] Configuration        OK\n"),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

// -config-dir: its *.yaml files in byte order of their names, each over the documents before;
// any other name is left alone; one that cannot be used or decoded stops the run at stage 1.
TEST(LoadConfigBinary, DropInDirectory) {
  const bool root = geteuid() == 0;
  const std::string base =
      "payload: {dir: \".\", prefix: base_}\nruntime: {max_total_runtime_s: 5}\n";
  auto prefix = [](const std::string& p) { return "payload: {prefix: " + p + "}\n"; };
  const struct {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> read;  // the drop-ins announced, in order
    std::string copy;               // the copy a complete run saves
    std::string error = {};         // the FATAL line's text after "Erreur chargement config: "
    bool needsRoot = false;
  } kCases[] = {
      {"byte order, other names left alone",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         testsupport::writeFile(d + "/9-b.yaml", prefix("nine_"));
         testsupport::writeFile(d + "/10-a.yaml", prefix("ten_") + "runtime: {temp_dir: /x}\n");
         for (const char* ignored : {".hidden.yaml", "x.yaml~", "x.yml", "x.yaml.dpkg-old"})
           testsupport::writeFile(d + "/" + ignored, prefix("ignored_"));
       },
       {"10-a.yaml", "9-b.yaml"},
       "nine_last.json"},
      {"missing directory: none", [](const std::string&) {}, {}, "base_last.json"},
      {"empty directory",
       [](const std::string& d) { std::filesystem::create_directory(d); },
       {},
       "base_last.json"},
      {"group-writable drop-in",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         testsupport::writeFile(d + "/10-a.yaml", prefix("a_"));
         testsupport::writeFile(d + "/20-b.yaml", prefix("b_"), 0664);
       },
       {"10-a.yaml"},
       "",
       "open {d}/20-b.yaml: writable by group or others"},
      {"a link to a drop-in",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         testsupport::writeFile(d + "/../real.yaml", prefix("a_"));
         std::filesystem::create_symlink(d + "/../real.yaml", d + "/10-a.yaml");
       },
       {},
       "",
       "open {d}/10-a.yaml: symbolic link refused"},
      {"a FIFO",
       [](const std::string& d) {
         std::filesystem::create_directory(d);
         ASSERT_EQ(mkfifo((d + "/10-a.yaml").c_str(), 0600), 0);
       },
       {},
       "",
       "open {d}/10-a.yaml: a FIFO, not a regular file"},
      {"a directory named *.yaml",
       [](const std::string& d) { std::filesystem::create_directories(d + "/10-a.yaml"); },
       {},
       "",
       "open {d}/10-a.yaml: a directory, not a regular file"},
      {"the directory is a link",
       [](const std::string& d) {
         std::filesystem::create_directory(d + ".real");
         std::filesystem::create_directory_symlink(d + ".real", d);
       },
       {},
       "",
       "open {d}: symbolic link refused"},
      {"not a directory",
       [&](const std::string& d) { testsupport::writeFile(d, prefix("a_")); },
       {},
       "",
       "open {d}: not a directory"},
      {"another user's drop-in",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         testsupport::writeFile(d + "/10-a.yaml", prefix("a_"));
         ASSERT_EQ(chown((d + "/10-a.yaml").c_str(), 65534, 65534), 0);
       },
       {},
       "",
       "open {d}/10-a.yaml: owned by another user (uid 65534)",
       true},
      {"a drop-in that does not decode",
       [](const std::string& d) {
         std::filesystem::create_directory(d);
         testsupport::writeFile(d + "/10-a.yaml", "raw_info:\n  max_size_kb: -1\n");
       },
       {"10-a.yaml"},
       "",
       "{d}/10-a.yaml: yaml: line 2: raw_info.max_size_kb: -1 is negative"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;  // chown needs root
    TempDir work;
    testsupport::writeFile(work / "base.yaml", base);
    const std::string dir = work / "conf.d";
    c.prepare(dir);
    auto r = testsupport::runClient({"-dry-run", "-config", work / "base.yaml", "-config-dir", dir},
                                    {.cwd = work.path(), .env = testsupport::noProxyEnv()});
    std::string want = "[1/6] Configuration...\nINFO: Configuration locale chargée depuis " +
                       work / "base.yaml" + ".\n";
    for (const auto& name : c.read)
      want += "INFO: Configuration complétée par " + dir + "/" + name + ".\n";
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, want + "FATAL: Erreur chargement config: " +
                           replaceAll(c.error, "{d}", dir) + "\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    EXPECT_TRUE(std::filesystem::exists(work / c.copy)) << r.out;
  }
}

// A typo in a drop-in is named with the drop-in's file and line.
TEST(LoadConfigBinary, UnknownKeyOfADropInNamesIt) {
  TempDir d;
  testsupport::writeFile(d / "base.yaml", "payload: {dir: \".\"}\n");
  std::filesystem::create_directory(d / "conf.d");
  testsupport::writeFile(d / "conf.d/10-a.yaml", "# site\nbackend:\n  urll: https://x\n");
  auto r = testsupport::runClient(
      {"-dry-run", "-config", d / "base.yaml", "-config-dir", d / "conf.d"}, {.cwd = d.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("WARN: clé de configuration inconnue ignorée : backend.urll (" +
                       d / "conf.d/10-a.yaml" + ", ligne 3)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

// The remote URL, with its password, from a file of root's or from BENCH_CONFIG_URL: not on the
// command line, which every user reads in /proc; the variable is kept from the tools.
TEST(LoadConfigBinary, RemoteURLFromAFileOrTheEnvironment) {
  std::string body;
  HttpServer server([&](const testsupport::RecordedRequest&) { return Reply::with(200, body); });
  const std::string url = replaceAll(server.url("/fleet.yaml"), "http://", "http://cfg:S3CRETPW@");
  body = "backend: {url: \"" + server.url("/api") +
         "\"}\nruntime: {max_total_runtime_s: 20}\nlogging: {capture_raw_output: true}\n"
         "raw_info: {include: [lscpu], max_size_kb: 4}\n";
  const std::string shown = replaceAll(url, "S3CRETPW", "xxxxx");
  const struct {
    const char* name;
    int mode;          // of the URL file; 0: a link to a good one
    std::string line;  // printed by -check-config -dry-run
    int status;
  } kCases[] = {
      {"a file of root's, 0600", 0600, "backend.url = \"" + server.url("/api") + "\"  (" + shown,
       0},
      {"a file others may read", 0644,
       "ERROR: Erreur chargement config: -config-url-file : open {f}: readable by group or others",
       1},
      {"a link", 0,
       "ERROR: Erreur chargement config: -config-url-file : open {f}: symbolic link refused", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string file = d / "config-url";
    if (c.mode == 0) {
      testsupport::writeFile(d / "real", url + "\n", 0600);
      std::filesystem::create_symlink(d / "real", file);
    } else {
      testsupport::writeFile(file, url + "\n", c.mode);
    }
    auto r = testsupport::runClient({"-check-config", "-dry-run", "-config-url-file", file},
                                    {.cwd = d.path(), .env = testsupport::noProxyEnv()});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(replaceAll(c.line, "{f}", file)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("S3CRETPW"), std::string::npos) << r.out;
  }
  EXPECT_EQ(testsupport::runClient({"-config-url", url, "-config-url-file", "/x"}).status, 2);
  // A URL that does not parse still hides its password in the WARN line.
  TempDir cwd;
  auto bad = testsupport::runClient(
      {"-check-config", "-dry-run", "-config-url", "http://cfg:S3CRETPW@127.0.0.1:99999/c"},
      {.cwd = cwd.path(), .env = testsupport::noProxyEnv()});
  EXPECT_NE(bad.out.find("WARN: Impossible de charger la config distante (GET "
                         "\"http://xxxxx@127.0.0.1:99999/c\": "),
            std::string::npos)
      << bad.out;
  EXPECT_EQ(bad.out.find("S3CRETPW"), std::string::npos) << bad.out;

  // From the environment, through a whole run: the tools never see it.
  TempDir d;
  TempDir bin;
  testsupport::writeScript(bin / "lscpu", "env > '" + (d / "tool-env") + "'; echo x");
  auto env = testsupport::noProxyEnv();
  env["BENCH_CONFIG_URL"] = url;
  env["PATH"] = bin.path() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  auto r = testsupport::runClient({}, {.cwd = d.path(), .env = env});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("INFO: Configuration distante chargée.\n"), std::string::npos) << r.out;
  const std::string toolEnv = testsupport::readFile(d / "tool-env");
  EXPECT_NE(toolEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(toolEnv.find("BENCH_CONFIG_URL"), std::string::npos) << toolEnv;
  EXPECT_EQ(toolEnv.find("S3CRETPW"), std::string::npos) << toolEnv;
  EXPECT_EQ(r.out.find("S3CRETPW"), std::string::npos) << r.out;
}

// Every level of -config's, -config-dir's and -config-url-file's paths is one no other user
// controls; a link of another user's on the way is refused.
TEST(LoadConfigBinary, EveryLevelOfTheConfigurationPathsIsTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's directories needs root";
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    std::vector<std::string> args;  // "{w}": the work directory
    std::string error;              // after "FATAL: Erreur chargement config: "
  } kCases[] = {
      {"-config below another user's directory",
       {"-config", "{w}/theirs/base.yaml"},
       "open {w}/theirs: owned by another user (uid 65534)"},
      {"-config-dir below another user's directory",
       {"-config", "{w}/base.yaml", "-config-dir", "{w}/theirs/conf.d"},
       "open {w}/theirs: owned by another user (uid 65534)"},
      {"-config-dir through another user's link",
       {"-config", "{w}/base.yaml", "-config-dir", "{w}/their-link/conf.d"},
       "open {w}/their-link: symbolic link refused"},
      {"-config-dir that another user owns",
       {"-config", "{w}/base.yaml", "-config-dir", "{w}/their-conf.d"},
       "open {w}/their-conf.d: owned by another user (uid 65534)"},
      // Sticky or not: she could put a FIFO there and fail every run.
      {"-config-dir that anyone may write",
       {"-config", "{w}/base.yaml", "-config-dir", "{w}/shared-conf.d"},
       "open {w}/shared-conf.d: writable by group or others"},
      {"-config-url-file below another user's directory",
       {"-config-url-file", "{w}/theirs/url"},
       "-config-url-file : open {w}/theirs: owned by another user (uid 65534)"},
  };
  TempDir work;
  const std::string w = work.path();
  chmod(w.c_str(), 0755);
  const std::string base = "payload: {dir: \".\"}\nruntime: {max_total_runtime_s: 5}\n";
  testsupport::writeFile(w + "/base.yaml", base);
  std::filesystem::create_directories(w + "/theirs/conf.d");
  testsupport::writeFile(w + "/theirs/base.yaml", base);
  testsupport::writeFile(w + "/theirs/url", "http://127.0.0.1:9/c\n", 0600);
  ASSERT_EQ(chown((w + "/theirs").c_str(), kNobody, kNobody), 0);
  std::filesystem::create_directories(w + "/real/conf.d");
  std::filesystem::create_directory_symlink(w + "/real", w + "/their-link");
  ASSERT_EQ(lchown((w + "/their-link").c_str(), kNobody, kNobody), 0);
  std::filesystem::create_directory(w + "/their-conf.d");
  ASSERT_EQ(chown((w + "/their-conf.d").c_str(), kNobody, kNobody), 0);
  std::filesystem::create_directory(w + "/shared-conf.d");
  chmod((w + "/shared-conf.d").c_str(), 01777);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-dry-run"};
    for (const auto& a : c.args) args.push_back(replaceAll(a, "{w}", w));
    auto r = testsupport::runClient(args, {.cwd = w, .env = testsupport::noProxyEnv()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(
        r.out.find("FATAL: Erreur chargement config: " + replaceAll(c.error, "{w}", w) + "\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[2/6]"), std::string::npos) << r.out;
  }
  // A link of root's on the way is followed, as payload.dir's walk does.
  std::filesystem::create_directory_symlink(w + "/real", w + "/root-link");
  auto r = testsupport::runClient(
      {"-dry-run", "-config", w + "/base.yaml", "-config-dir", w + "/root-link/conf.d"},
      {.cwd = w, .env = testsupport::noProxyEnv()});
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace

namespace {

// Documents under 1 MiB that ask for far more: an alias counts by what it expands to, within one
// budget for the document, and a flood of unknown keys takes a few lines. Outside the sanitizer
// build the client runs under a 1 GiB address-space cap, so that a budget that does not hold
// fails the test instead of the machine.
TEST(LoadConfigBinary, DecodingIsBoundedInBytes) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string cap;  // ASan reserves terabytes of address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const std::string cap;
#else
  const std::string cap = "ulimit -v 1048576; ";
#endif
#else
  const std::string cap = "ulimit -v 1048576; ";
#endif
  const std::string text = "\"" + std::string(600'000, 'x') + "\"";
  std::string aliases;
  for (int i = 0; i < 149'447; ++i) aliases += ",*a";
  const struct {
    const char* name;
    std::string doc;
  } kCases[] = {
      {"aliases in raw_info.include", "raw_info:\n  include: [&a " + text + aliases + "]\n"},
      {"aliases in a params map",
       "benchmarks: {cpu_sysbench: {params: {t: &a " + text + ", l: [*a" + aliases + "]}}}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.doc.size(), 1u << 20);
    TempDir d;
    testsupport::writeFile(d / "config.yaml", c.doc);
    auto r = testsupport::runProcess(
        {"sh", "-c", cap + "exec \"$0\" -dry-run", testsupport::clientPath()},
        {.cwd = d.path(), .env = testsupport::noProxyEnv(), .timeoutSeconds = 60});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(lineMatches(
        r.out,
        "*\nFATAL: Erreur chargement config: yaml: line *: document expands beyond 16 MiB "
        "(excessive aliasing?)\n"))
        << r.out.substr(0, 2000);
    EXPECT_LT(r.seconds, 20);
  }

  // 1 MiB of unknown keys: five lines and one that counts them all.
  std::string keys;
  int n = 0;
  while (keys.size() < (1u << 20) - 32) keys += fmt::format("k{:06}: 1\n", n++);
  TempDir d;
  testsupport::writeFile(d / "config.yaml", "payload: {dir: \".\"}\n" + keys);
  auto r =
      testsupport::runClient({"-dry-run"}, {.cwd = d.path(), .env = testsupport::noProxyEnv()});
  EXPECT_EQ(r.status, 0);
  std::size_t lines = 0;
  for (const auto& line : splitLines(r.out))
    lines += line.starts_with("WARN: clé de configuration inconnue ignorée : ");
  EXPECT_EQ(lines, 6u);
  EXPECT_NE(r.out.find("WARN: clé de configuration inconnue ignorée : k000004 (ligne 6)\n"
                       "WARN: clé de configuration inconnue ignorée : ... et " +
                       std::to_string(n - 5) + " autre(s) (en tout " + std::to_string(n) + ")\n"),
            std::string::npos)
      << r.out.substr(0, 2000);
}

}  // namespace
