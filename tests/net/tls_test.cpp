// The backend's CA, client certificate and proxy, through the built binary against a loopback
// HTTPS backend that requires a client certificate, with a CA and certificates made here by
// openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "exec/progress.h"
#include "net/tls_files.h"
#include "support/connect_proxy.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::ConnectProxy;
using testsupport::HttpServer;
using testsupport::ProcResult;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Two CAs (the backend's and another), the backend's certificate for 127.0.0.1 from the first,
// the machine's client certificate from the first, and a key that belongs to neither; a server
// certificate from the other CA, and a system store (bundle and hashed directory) that trusts
// that CA alone.
class Pki {
 public:
  Pki() {
    const std::string script = R"(set -e
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1"; }
issue() {
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf '%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -set_serial "$3" -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca ca
ca other-ca
issue server "subjectAltName=IP:127.0.0.1" 1 ca
issue client "extendedKeyUsage=clientAuth" 2 ca
issue other-server "subjectAltName=IP:127.0.0.1" 3 other-ca
key stray.key
chmod 644 ca.pem other-ca.pem server.pem client.pem other-server.pem
mkdir store
cp other-ca.pem store/other-ca.pem
cp other-ca.pem store/ca-certificates.crt
openssl rehash store
)";
    ProcResult r = testsupport::runProcess({"sh", "-c", script}, {.cwd = dir_.path()});
    if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

const Pki& pki() {
  static const Pki* made = new Pki();
  return *made;
}

testsupport::ServerTls mutualTls() {
  return {.cert = pki() / "server.pem", .key = pki() / "server.key", .clientCA = pki() / "ca.pem"};
}

// The backend's http section, in flow style.
std::string httpSection(const std::string& ca, const std::string& cert, const std::string& key,
                        const std::string& proxy = {}) {
  std::string s = "{retries: 0, timeout_s: 10";
  if (!ca.empty()) s += ", ca_file: \"" + ca + "\"";
  if (!cert.empty()) s += ", client_cert: \"" + cert + "\"";
  if (!key.empty()) s += ", client_key: \"" + key + "\"";
  if (!proxy.empty()) s += ", proxy: \"" + proxy + "\"";
  return s + "}";
}

std::string configFor(const std::string& url, const std::string& http) {
  return "backend:\n  url: \"" + url + "\"\n  http: " + http +
         "\n  outbox: {enabled: true}\n"
         "runtime: {max_total_runtime_s: 30}\nlogging: {capture_raw_output: false}\n"
         "payload: {dir: \".\"}\nbenchmarks:\n"
         "  cpu_sysbench: {enabled: false}\n  memory_sysbench: {enabled: false}\n"
         "  disk_fio: {enabled: false}\n  network_iperf3: {enabled: false}\n";
}

class TlsRun : public ::testing::Test {
 protected:
  // The client with its standard output on a pipe that JOURNAL_STREAM names, as under systemd,
  // so that each line carries its journal priority.
  ProcResult run(const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> extraEnv = {}) {
    auto env = testsupport::noProxyEnv();
    env["API_TOKEN"] = "tok-tls";
    for (auto& [k, v] : extraEnv) env[k] = v;
    // No tool on the client's PATH, so that the inventory is quick.
    std::vector<std::string> argv = {"sh", "-c",
                                     "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) PATH='" +
                                         bin_.path() + "' exec \"$0\" \"$@\"",
                                     testsupport::clientPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, {.cwd = dir_.path(), .env = env, .timeoutSeconds = 60});
  }
  void configure(const std::string& config) {
    testsupport::writeFile(dir_ / "config.yaml", config);
  }
  std::size_t waiting() const {
    const fs::path outbox = dir_ / "outbox";
    if (!fs::exists(outbox)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(outbox), {}));
  }

  TempDir dir_, bin_;
};

const std::string kDelivered = exec::progressLine(6, 6, "Envoi HTTP", "OK", false);

// The configured CA, certificate and key deliver; an unknown CA, the system's store or no client
// certificate are failed sends: the document waits in the outbox, the reason is printed at
// priority error and the queueing at warning. Once the settings are right, -send-queued delivers
// the same document through them.
TEST_F(TlsRun, ConfiguredCAAndClientCertificateDeliverOthersKeepTheDocument) {
  HttpServer backend([](const RecordedRequest&) { return Reply::with(201); }, mutualTls());
  const std::string url = backend.url("/api/benchmark");
  const std::string good =
      httpSection(pki() / "ca.pem", pki() / "client.pem", pki() / "client.key");
  const struct {
    const char* name;
    std::string http;
  } kFailing[] = {
      {.name = "unknown CA",
       .http = httpSection(pki() / "other-ca.pem", pki() / "client.pem", pki() / "client.key")},
      {.name = "the system's store",
       .http = httpSection("", pki() / "client.pem", pki() / "client.key")},
      {.name = "no client certificate", .http = httpSection(pki() / "ca.pem", "", "")},
  };
  for (const auto& c : kFailing) {
    SCOPED_TRACE(c.name);
    // A document already waiting would stop the round before this one is tried.
    fs::remove_all(dir_ / "outbox");
    configure(configFor(url, c.http));
    ProcResult r = run({"-strict"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "\n<3>Erreur: POST \"" + url + "\": ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n<4>WARN: Payload mis en attente dans ")) << r.out;
    EXPECT_EQ(waiting(), 1u);
  }
  EXPECT_TRUE(backend.requests().empty());

  configure(configFor(url, good));
  ProcResult sent = run({"-send-queued", "-strict"});
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(waiting(), 0u);
  ProcResult r = run({"-strict"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, kDelivered)) << r.out;
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-tls");
  }
  EXPECT_EQ(requests.back().body, testsupport::readFile(dir_ / "bench_payload_last.json"));
}

// A key that another user could read or change, or that is not the certificate's, stops a run at
// stage 1 before anything is collected, and -check-config reports it; nothing reaches the backend.
TEST_F(TlsRun, UnusableFilesStopAtStageOne) {
  HttpServer backend([](const RecordedRequest&) { return Reply::with(201); }, mutualTls());
  TempDir keys;
  const std::string own = keys / "client.key";
  testsupport::writeFile(own, testsupport::readFile(pki() / "client.key"), 0600);
  const std::string groupReadable = keys / "group.key", worldWritable = keys / "world.key";
  testsupport::writeFile(groupReadable, testsupport::readFile(own), 0640);
  testsupport::writeFile(worldWritable, testsupport::readFile(own), 0602);
  ASSERT_EQ(::chmod(worldWritable.c_str(), 0602), 0);
  ASSERT_EQ(::chmod(groupReadable.c_str(), 0640), 0);
  const std::string link = keys / "link.key";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  const std::string encrypted = keys / "encrypted.key";
  ASSERT_EQ(testsupport::runProcess({"openssl", "pkey", "-in", own, "-out", encrypted, "-aes256",
                                     "-passout", "pass:secret"})
                .status,
            0);
  ASSERT_EQ(::chmod(encrypted.c_str(), 0600), 0);
  const std::string ca = pki() / "ca.pem", cert = pki() / "client.pem";
  const struct {
    const char* name;
    std::string http;
    std::string error;
  } kCases[] = {
      {.name = "group-readable key",
       .http = httpSection(ca, cert, groupReadable),
       .error =
           "backend.http.client_key : open " + groupReadable + ": readable by group or others"},
      {.name = "world-writable key",
       .http = httpSection(ca, cert, worldWritable),
       .error =
           "backend.http.client_key : open " + worldWritable + ": writable by group or others"},
      {.name = "a link",
       .http = httpSection(ca, cert, link),
       .error = "backend.http.client_key : "},
      {.name = "another key",
       .http = httpSection(ca, cert, pki() / "stray.key"),
       .error = "backend.http.client_key : " + (pki() / "stray.key") +
                " : ne correspond pas au certificat " + cert},
      {.name = "a key under a passphrase",
       .http = httpSection(ca, cert, encrypted),
       .error = "backend.http.client_key : " + encrypted +
                " : aucune clé privée PEM lisible sans phrase secrète"},
      {.name = "a certificate without its key",
       .http = httpSection(ca, cert, ""),
       .error = "backend.http.client_cert et backend.http.client_key vont ensemble"},
      {.name = "a missing CA file",
       .http = httpSection(keys / "none.pem", cert, own),
       .error = "backend.http.ca_file : open " + (keys / "none.pem")},
      {.name = "a CA file without a certificate",
       .http = httpSection(own, cert, own),
       .error = "backend.http.ca_file : " + own + " : aucun certificat PEM"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    configure(configFor(backend.url("/api"), c.http));
    ProcResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "\n<3>FATAL: " + c.error)) << r.out;
    EXPECT_FALSE(contains(r.out, "[2/6]")) << r.out;
    ProcResult check = run({"-check-config"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_TRUE(contains(check.out, "ERROR: " + c.error)) << check.out;
  }
  EXPECT_TRUE(backend.requests().empty());

  configure(configFor(backend.url("/api"), httpSection(ca, cert, own)));
  ProcResult check = run({"-check-config"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(contains(check.out, "backend.http.client_key = \"" + own + "\"")) << check.out;
}

// The POST to an https backend goes through the configured proxy, which sees a CONNECT with its
// own credentials and never the bearer token; the proxy's password is shown nowhere, the trace
// and debug.log included. Without the setting, the environment's https_proxy is honoured.
TEST_F(TlsRun, PostGoesThroughTheProxyWithoutTheToken) {
  HttpServer backend([](const RecordedRequest&) { return Reply::with(200); }, mutualTls());
  const std::string tls = httpSection(pki() / "ca.pem", pki() / "client.pem", pki() / "client.key");
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(backend.port()) + " HTTP/1.1";
  ConnectProxy proxy;
  const struct {
    const char* name;
    std::string proxySetting;
    std::map<std::string, std::optional<std::string>> env;
    std::string proxyAuthorization;
  } kCases[] = {
      // no_proxy and another https_proxy in the environment do not send it around the setting.
      {.name = "configured",
       .proxySetting = proxy.url("fleet:s3cr3t-pw"),
       .env = {{"https_proxy", "http://127.0.0.1:" + std::to_string(testsupport::freePort())},
               {"no_proxy", "127.0.0.1"}},
       .proxyAuthorization = "Basic ZmxlZXQ6czNjcjN0LXB3"},  // fleet:s3cr3t-pw
      {.name = "from the environment",
       .proxySetting = "",
       .env = {{"https_proxy", proxy.url()}},
       .proxyAuthorization = ""},
  };
  std::size_t heads = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string http = tls;
    if (!c.proxySetting.empty()) {
      http =
          httpSection(pki() / "ca.pem", pki() / "client.pem", pki() / "client.key", c.proxySetting);
    }
    configure(configFor(backend.url("/api"), http));
    ProcResult r = run({"-debug"}, c.env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, kDelivered)) << r.out;
    ProcResult check = run({"-check-config"}, c.env);
    EXPECT_EQ(check.status, 0) << check.out;
    if (!c.proxySetting.empty()) {
      EXPECT_TRUE(contains(check.out, "backend.http.proxy = \"" + proxy.url("fleet:xxxxx") + "/\""))
          << check.out;
    }
    for (const std::string& shown : {r.out, check.out, testsupport::readFile(dir_ / "debug.log")}) {
      EXPECT_FALSE(contains(shown, "s3cr3t")) << shown;
    }
    const auto seen = proxy.heads();
    ASSERT_EQ(seen.size(), ++heads);
    EXPECT_TRUE(seen.back().starts_with(target)) << seen.back();
    EXPECT_EQ(contains(seen.back(), "Proxy-Authorization: " + c.proxyAuthorization),
              !c.proxyAuthorization.empty())
        << seen.back();
    EXPECT_FALSE(contains(seen.back(), "tok-tls")) << seen.back();
    EXPECT_FALSE(contains(seen.back(), "\r\nAuthorization:")) << seen.back();
    ASSERT_EQ(backend.requests().size(), heads);
    EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer tok-tls");
  }
}

// The remote configuration is fetched with the CA, certificate and key of the drop-ins, the only
// documents read before it; without them the backend refuses the handshake and the embedded
// default is used.
TEST_F(TlsRun, RemoteConfigurationThroughTheDropInsSettings) {
  const std::string remote = "backend: {url: \"https://127.0.0.1:1/api\"}\n";
  HttpServer server([&](const RecordedRequest&) { return Reply::with(200, remote); }, mutualTls());
  TempDir dropIns;
  for (bool withTls : {true, false}) {
    SCOPED_TRACE(withTls ? "with the drop-in's settings" : "without");
    testsupport::writeFile(
        dropIns / "50-tls.yaml",
        "backend:\n  http: " +
            (withTls ? httpSection(pki() / "ca.pem", pki() / "client.pem", pki() / "client.key")
                     : std::string("{retries: 0}")) +
            "\n");
    ProcResult r = run({"-check-config", "-config-url", server.url("/config.yaml"), "-config-dir",
                        dropIns.path()});
    EXPECT_EQ(contains(r.out, "INFO: Configuration distante chargée.\n"), withTls) << r.out;
    EXPECT_EQ(contains(r.out, "WARN: Impossible de charger la config distante ("), !withTls)
        << r.out;
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// With ca_file set, the system's store (libcurl's bundle and its hashed directory) trusts
// nothing: a backend whose CA is in the store alone is refused. Without it, the store serves.
// The store is /etc/ssl/certs covered by a bind mount in a private mount namespace.
TEST(TlsStore, CAFileReplacesTheSystemStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount over /etc/ssl/certs needs root";
  if (auto probe = testsupport::runProcess({"unshare", "-m", "true"}); probe.status != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }
  HttpServer backend(
      [](const RecordedRequest&) { return Reply::with(200); },
      testsupport::ServerTls{
          .cert = pki() / "other-server.pem", .key = pki() / "other-server.key", .clientCA = ""});
  TempDir dir;
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "ca_file set" : "the system's store");
    testsupport::writeFile(
        dir / "config.yaml",
        configFor(backend.url("/api"), httpSection(pinned ? pki() / "ca.pem" : "", "", "")));
    std::filesystem::remove_all(dir / "outbox");
    auto env = testsupport::noProxyEnv();
    env["API_TOKEN"] = "tok-tls";
    ProcResult r = testsupport::runProcess(
        {"unshare", "-m", "sh", "-c", "mount --bind \"$1\" /etc/ssl/certs && shift && exec \"$@\"",
         "sh", pki() / "store", testsupport::clientPath(), "-strict"},
        {.cwd = dir.path(), .env = env, .timeoutSeconds = 60});
    EXPECT_EQ(r.status, pinned ? 3 : 0) << r.out << r.err;
    EXPECT_EQ(contains(r.out, "SSL certificate problem"), pinned) << r.out;
  }
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(Proxy, SchemeRequiredAndPasswordHidden) {
  const struct {
    const char* proxy;
    bool ok;
  } kCases[] = {
      {.proxy = "", .ok = true},
      {.proxy = "http://proxy.example:3128", .ok = true},
      {.proxy = "https://u:pw@proxy.example:443", .ok = true},
      {.proxy = "socks5h://proxy.example:1080", .ok = true},
      {.proxy = "proxy.example:3128", .ok = false},  // libcurl would guess http
      {.proxy = "u:s3cr3t@proxy.example:3128", .ok = false},
      {.proxy = "ftp://u:s3cr3t@proxy.example", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    auto st = net::checkProxy(c.proxy);
    EXPECT_EQ(st.ok(), c.ok) << st.error();
    EXPECT_FALSE(contains(st.error(), "s3cr3t")) << st.error();
    EXPECT_FALSE(contains(net::redactURL(c.proxy), "s3cr3t"));  // as -check-config lists it
  }
}

}  // namespace
