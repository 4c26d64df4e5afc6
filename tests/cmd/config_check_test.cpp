// The stage-1 checks of a run that would send (fail closed), and -check-config, through the
// built binary against a loopback backend.
#include "cmd/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::TempDir;

constexpr const char* kFileToken = "tok-from-file-3b9d";

TEST(ClearText, LoopbackHostsAndTheHostOfAnHttpURL) {
  const struct {
    const char* url;
    const char* host;  // what clearTextHost gives
    bool loopback;
  } kCases[] = {
      {"http://127.0.0.1:8007/api", "127.0.0.1", true},
      {"HTTP://127.9.8.7/api", "127.9.8.7", true},
      {"http://localhost:8007", "localhost", true},
      {"http://LocalHost/x", "LocalHost", true},
      {"http://[::1]:8007/api", "::1", true},
      {"http://user:pw@127.0.0.1/x", "127.0.0.1", true},
      // A password holding "@" or a host hidden after it: the host is after the last "@".
      {"http://127.0.0.1@backend.example:80/x", "backend.example", false},
      {"http://128.0.0.1/x", "128.0.0.1", false},
      {"http://localhost.example/x", "localhost.example", false},
      {"http://[::2]/x", "::2", false},
      {"http://backend?x=@127.0.0.1", "backend", false},
      {"https://backend.example/api", "", false},  // not in clear
      {"ftp://backend/x", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const std::string host = cmd::clearTextHost(c.url);
    EXPECT_EQ(host, c.host);
    if (!host.empty()) {
      EXPECT_EQ(cmd::isLoopbackHost(host), c.loopback);
    }
  }
}

// A run, no variable giving a token: only the files say where it comes from.
std::map<std::string, std::optional<std::string>> cleanEnv() {
  auto env = testsupport::noProxyEnv();
  env["API_TOKEN"] = std::nullopt;
  env["API_TOKEN_FILE"] = std::nullopt;
  env["CREDENTIALS_DIRECTORY"] = std::nullopt;
  return env;
}

struct Site {
  TempDir work;
  std::string dir = work / "conf.d";
  std::string token = work / "token";
  Site() {
    testsupport::writeFile(work / "base.yaml",
                           "runtime: {max_total_runtime_s: 30}\npayload: {dir: \".\"}\n");
    std::filesystem::create_directory(dir);
    testsupport::writeFile(token, std::string(kFileToken) + "\n", 0600);
  }
  void dropIn(const std::string& name, const std::string& yaml) const {
    testsupport::writeFile(dir + "/" + name, yaml);
  }
  testsupport::ProcResult run(std::vector<std::string> args,
                              std::map<std::string, std::optional<std::string>> env = cleanEnv()) {
    std::vector<std::string> all = {"-config", work / "base.yaml", "-config-dir", dir};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::runClient(all, {.cwd = work.path(), .env = std::move(env)});
  }
};

// Nothing is collected for a document that could not be sent, or only with the test token.
TEST(FailClosed, SendingRunsStopAtStageOne) {
  HttpServer backend(Reply::with(201));
  const std::string url = "backend: {url: \"" + backend.url("/api") + "\"}\n";
  const struct {
    const char* name;
    std::string dropIn;
    std::vector<std::string> args;
    std::string fatal;        // "" for a complete run; "{d}" the drop-in dir, "{t}" the token file
    std::string bearer = {};  // the token the backend received
    std::map<std::string, std::optional<std::string>> env = cleanEnv();
    bool tokenReadable = false;  // the token file readable by group and others
  } kCases[] = {
      {"no URL",
       "",
       {},
       "backend.url vide : rien ne peut être envoyé ; indiquez l'adresse du "
       "backend dans {d}"},
      {"no URL, dry run", "", {"-dry-run"}, ""},
      {"token file missing",
       url + "backend: {auth: {token_file: \"{t}.gone\"}}\n",
       {},
       "backend.auth.token_file : open {t}.gone: No such file or directory ; aucun envoi avec le "
       "token de test"},
      {"token file readable by others",
       url + "backend: {auth: {token_file: \"{t}\"}}\n",
       {},
       "backend.auth.token_file : open {t}: readable by group or others ; aucun envoi avec le "
       "token de test",
       {},
       cleanEnv(),
       true},
      {"token file used", url + "backend: {auth: {token_file: \"{t}\"}}\n", {}, "", kFileToken},
      {"API_TOKEN comes first",
       url + "backend: {auth: {token_file: \"{t}.gone\"}}\n",
       {},
       "",
       "from-env",
       [] {
         auto env = cleanEnv();
         env["API_TOKEN"] = "from-env";
         return env;
       }()},
      {"no token file: the test token", url, {}, "", BENCH_FALLBACK_TOKEN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (c.tokenReadable) chmod(site.token.c_str(), 0644);
    std::string yaml = c.dropIn;
    for (size_t at; (at = yaml.find("{t}")) != std::string::npos;) yaml.replace(at, 3, site.token);
    // Two drop-ins: a section given in both is merged.
    auto nl = yaml.find('\n');
    site.dropIn("10-url.yaml", nl == std::string::npos ? "" : yaml.substr(0, nl + 1));
    site.dropIn("20-auth.yaml", nl == std::string::npos ? "" : yaml.substr(nl + 1));
    const size_t before = backend.requests().size();
    auto r = site.run(c.args, c.env);
    if (!c.fatal.empty()) {
      std::string fatal = c.fatal;
      for (size_t at; (at = fatal.find("{d}")) != std::string::npos;)
        fatal.replace(at, 3, site.dir);
      for (size_t at; (at = fatal.find("{t}")) != std::string::npos;)
        fatal.replace(at, 3, site.token);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.ends_with("\nFATAL: " + fatal + "\n")) << r.out;
      EXPECT_EQ(r.out.find("[2/6]"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(site.work / "bench_payload_last.json"));
      EXPECT_EQ(backend.requests().size(), before);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(site.work / "bench_payload_last.json"));
    if (c.bearer.empty()) continue;
    ASSERT_EQ(backend.requests().size(), before + 1) << r.out;
    EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer " + c.bearer);
  }
}

// Without -config-dir the file to write is the one the configuration came from.
TEST(FailClosed, WithoutDropInsTheBaseFileIsNamed) {
  TempDir d;
  testsupport::writeFile(d / "config.yaml", "payload: {dir: \".\"}\n");
  auto r = testsupport::runClient({}, {.cwd = d.path(), .env = cleanEnv()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("indiquez l'adresse du backend dans " + d / "config.yaml" + "\n"))
      << r.out;
}

// A URL that does not parse keeps its password hidden in the run's lines too (the send's error,
// the debug trace).
TEST(FailClosed, AnUnparsableURLsPasswordStaysHidden) {
  Site site;
  site.dropIn("10-url.yaml", "backend: {url: \"http://bench:S3CRETPW@127.0.0.1:99999/api\"}\n");
  auto r = site.run({"-debug"});
  EXPECT_NE(r.out.find("\"http://xxxxx@127.0.0.1:99999/api\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("S3CRETPW"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::readFile(site.work / "debug.log").find("S3CRETPW"), std::string::npos);
}

// -check-config shows what a run would use and where each value comes from, hides the secrets,
// and collects, benchmarks and sends nothing.
TEST(CheckConfig, ShowsTheEffectiveValuesAndTheirSources) {
  HttpServer backend(Reply::with(201));
  Site site;
  const std::string url = "https://ops:pw-7c1e@127.0.0.1:1/api";
  site.dropIn("10-site.yaml", "# the site's backend\nbackend:\n  url: \"" + url +
                                  "\"\n  auth: {token_file: \"" + site.token + "\"}\n");
  site.dropIn("20-net.yaml",
              "benchmarks:\n  network_iperf3: {enabled: true, ports: [5201, 5202]}\n");
  auto r = site.run({"-check-config"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& line : std::vector<std::string>{
           "backend.url = \"https://ops:xxxxx@127.0.0.1:1/api\"  (" + site.dir +
               "/10-site.yaml, ligne 3)\n",
           "runtime.max_total_runtime_s = 30  (" + site.work / "base.yaml" + ", ligne 1)\n",
           "benchmarks.network_iperf3.ports = [5201, 5202]  (" + site.dir +
               "/20-net.yaml, ligne 2)\n",
           "runtime.temp_dir = \"\"  (absente : valeur zéro)\n",
           "jeton : " + site.token + " (valeur masquée)\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_TRUE(r.out.ends_with("Configuration valide.\n")) << r.out;
  EXPECT_EQ(r.out.find("pw-7c1e"), std::string::npos);
  EXPECT_EQ(r.out.find(kFileToken), std::string::npos);
  EXPECT_EQ(r.out.find("[1/6]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(site.work / "bench_payload_last.json"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST(CheckConfig, ReportsEveryProblemAsAnError) {
  const struct {
    const char* name;
    std::string dropIn;
    std::string line;  // must be printed ("{d}" the drop-in dir)
    int status;
  } kCases[] = {
      {"unknown key", "backend: {url: \"https://h/x\", urll: 1}\n",
       "ERROR: clé de configuration inconnue : backend.urll ({d}/x.yaml, ligne 1)\n", 1},
      {"range", "backend: {url: \"https://h/x\", http: {retry_backoff_s: -30}}\n",
       "ERROR: Erreur chargement config: {d}/x.yaml: yaml: line 1: backend.http.retry_backoff_s: "
       "-30 is negative\n",
       1},
      {"no URL", "payload: {prefix: p_}\n",
       "ERROR: backend.url vide : rien ne peut être envoyé ; indiquez l'adresse du backend dans "
       "{d}\n",
       1},
      // A warning, not an error: some sites have no TLS inside.
      {"http to another host", "backend: {url: \"http://backend.example/x\"}\n",
       "WARN: backend.url en http:// vers backend.example : le token circule en clair (https:// le "
       "chiffre)\n",
       0},
      // URLs no send can use, each asked of libcurl's parser (its reasons vary by release).
      {"misspelt scheme", "backend: {url: \"htps://h/x\"}\n",
       "ERROR: backend.url : URL inutilisable (", 1},
      {"no scheme", "backend: {url: \"backend.example/api\"}\n",
       "ERROR: backend.url : URL inutilisable (", 1},
      {"blank left by an unterminated quote", "backend: {url: \"https://h/x \"}\n",
       "ERROR: backend.url : URL inutilisable (blank or control character) : \"https://h/x \"\n",
       1},
      {"no host", "backend: {url: \"http:///api\"}\n",
       "ERROR: backend.url : URL inutilisable (no host) : \"http:///api\"\n", 1},
      {"port out of range, its password masked",
       "backend: {url: \"http://bench:S3CRETPW@h:99999/x\"}\n",
       "backend.url = \"http://xxxxx@h:99999/x\"  ({d}/x.yaml, ligne 1)\n", 1},
      {"deadline already over",
       "backend: {url: \"https://h/x\"}\nruntime: {max_total_runtime_s: -1}\n",
       "WARN: runtime.max_total_runtime_s = -1 : délai déjà écoulé, chaque outil et chaque "
       "benchmark échoue aussitôt\n",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.dropIn("x.yaml", c.dropIn);
    auto r = site.run({"-check-config"});
    std::string line = c.line;
    for (size_t at; (at = line.find("{d}")) != std::string::npos;) line.replace(at, 3, site.dir);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.ends_with("Configuration valide.\n"), c.status == 0) << r.out;
    EXPECT_EQ(r.out.find("[1/6]"), std::string::npos);
    EXPECT_EQ(r.out.find("S3CRETPW"), std::string::npos) << r.out;
  }
}

// By default the keys that act; -all every key, each inert one said to be so.
TEST(CheckConfig, ShowsTheKeysThatActUnlessAllAreAskedFor) {
  Site site;
  site.dropIn("10-site.yaml",
              "backend: {url: \"https://h/x\", http: {verify: false}}\nlogging: {level: debug}\n");
  auto shown = site.run({"-check-config"});
  auto all = site.run({"-check-config", "-all"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(all.status, 0) << all.out;
  auto count = [](const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(" = ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_LT(count(shown.out), 35u) << shown.out;
  EXPECT_GT(count(all.out), 70u) << all.out;
  for (const std::string& line :
       {"backend.url = \"https://h/x\"  (" + site.dir + "/10-site.yaml, ligne 1)\n",
        std::string("benchmarks.network_iperf3.server = ")}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
    EXPECT_NE(all.out.find(line), std::string::npos) << line << all.out;
  }
  // An inert key is hidden, and under -all marked; verify says that TLS checks stay on.
  for (const std::string& line :
       {"logging.level = \"debug\"  (" + site.dir + "/10-site.yaml, ligne 2 ; sans effet)\n",
        "backend.http.verify = false  (" + site.dir +
            "/10-site.yaml, ligne 1 ; sans effet : les certificats TLS sont toujours vérifiés)\n",
        std::string(
            "benchmarks.cpu_sysbench.server = \"\"  (absente : valeur zéro ; sans effet)\n"),
        std::string("collection.cpu.enabled = ")}) {
    EXPECT_EQ(shown.out.find(line), std::string::npos) << line << shown.out;
    EXPECT_NE(all.out.find(line), std::string::npos) << line << all.out;
  }
  EXPECT_NE(shown.out.find("clé(s) sans effet non affichées : -all les montre)\n"),
            std::string::npos);
}

// Ansible's `validate: bench-client ... -check-config -drop-in %s -drop-in-name NAME`: the
// candidate is read with the other drop-ins, in place of the file it will replace.
TEST(CheckConfig, ChecksACandidateDropInWithTheOthers) {
  const struct {
    const char* name;
    std::string inPlace;    // 50-fleet.yaml as it stands ("" for none)
    std::string candidate;  // what the candidate holds
    std::vector<std::string> args;
    std::string line;  // must be printed ("{c}" the candidate, "{d}" the directory)
    int status;
  } kCases[] = {
      {"replaces a broken drop-in of its name",
       "backend: {url: \"htps://h/x\"}\n",
       "backend: {url: \"https://fixed.example/x\"}\n",
       {"-drop-in-name", "50-fleet.yaml"},
       "backend.url = \"https://fixed.example/x\"  ({c}, ligne 1)\n",
       0},
      {"a broken candidate fails against the others",
       "backend: {url: \"https://h/x\"}\n",
       "backend: {url: \"htps://h/x\"}\n",
       {"-drop-in-name", "50-fleet.yaml"},
       "ERROR: backend.url : URL inutilisable (",
       1},
      {"without a name it is read last",
       "backend: {url: \"https://h/x\"}\n",
       "backend: {url: \"https://last.example/x\"}\n",
       {},
       "backend.url = \"https://last.example/x\"  ({c}, ligne 1)\n",
       0},
      {"a candidate that does not decode is named",
       "",
       "backend: {url: [x]}\n",
       {"-drop-in-name", "50-fleet.yaml"},
       "ERROR: Erreur chargement config: {c}: yaml: line 1: backend.url: expected a text",
       1},
      {"a name no glob would read",
       "",
       "backend: {url: \"https://h/x\"}\n",
       {"-drop-in-name", "../50-fleet.yaml"},
       "-drop-in-name ../50-fleet.yaml : un nom de fichier de config.d en .yaml est attendu",
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (!c.inPlace.empty()) site.dropIn("50-fleet.yaml", c.inPlace);
    site.dropIn("90-later.yaml", "benchmarks: {disk_fio: {enabled: false}}\n");
    const std::string candidate = site.work / "candidate.tmp";
    testsupport::writeFile(candidate, c.candidate, 0600);
    std::vector<std::string> args = {"-check-config", "-drop-in", candidate};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = site.run(args);
    std::string line = c.line;
    for (size_t at; (at = line.find("{c}")) != std::string::npos;) line.replace(at, 3, candidate);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The file it replaces is not read.
    EXPECT_EQ(r.out.find("complétée par " + site.dir + "/50-fleet.yaml") == std::string::npos,
              !c.args.empty() || c.inPlace.empty());
  }
  Site site;
  EXPECT_EQ(site.run({"-drop-in", site.work / "base.yaml"}).status, 2);  // a check's option
  // A first deployment: no drop-in directory yet, the candidate alone over the base.
  std::filesystem::remove_all(site.dir);
  testsupport::writeFile(site.work / "first.tmp", "backend: {url: \"https://first.example/x\"}\n",
                         0600);
  auto first = site.run(
      {"-check-config", "-drop-in", site.work / "first.tmp", "-drop-in-name", "50-fleet.yaml"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("backend.url = \"https://first.example/x\""), std::string::npos)
      << first.out;
}

}  // namespace

namespace {

// A package build's default is the machine's configuration, as the service reads it; a plain
// build keeps the embedded one. (The packaged client of the suite names files under the build
// tree; the package's are /usr/share/bench-client/config.yaml and /etc/bench-client/config.d.)
TEST(MachineDefaults, APackageBuildReadsTheMachinesConfigurationAPlainOneTheEmbedded) {
  namespace fs = std::filesystem;
  const std::string root = BENCH_MACHINE_ROOT;
  const std::string base = root + "/share/config.yaml";
  const std::string dropIns = root + "/config.d";
  fs::remove_all(root);
  fs::create_directories(root + "/share");
  fs::create_directories(dropIns);
  testsupport::writeFile(base, "runtime: {max_total_runtime_s: 30}\n");
  testsupport::writeFile(dropIns + "/50-fleet.yaml",
                         "backend: {url: \"https://fleet.example/api/benchmark\"}\n");
  TempDir elsewhere;
  auto run = [&](const std::string& client) {
    return testsupport::runProcess({client, "-check-config", "-dry-run"},
                                   {.cwd = elsewhere.path(), .env = cleanEnv()});
  };
  auto packaged = run(BENCH_PACKAGED_CLIENT_PATH);
  EXPECT_EQ(packaged.status, 0) << packaged.out;
  for (const std::string& line :
       {"INFO: Configuration locale chargée depuis " + base + ".\n",
        "INFO: Configuration complétée par " + dropIns + "/50-fleet.yaml.\n",
        "backend.url = \"https://fleet.example/api/benchmark\"  (" + dropIns +
            "/50-fleet.yaml, ligne 1)\n"}) {
    EXPECT_NE(packaged.out.find(line), std::string::npos) << line << packaged.out;
  }
  auto plain = run(testsupport::clientPath());
  EXPECT_NE(plain.out.find("INFO: Utilisation de la configuration embarquée (fallback).\n"),
            std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find(base), std::string::npos) << plain.out;

  // A local config.yaml still comes first; a machine without the packaged file is an error,
  // never the embedded default and its loopback backend.
  testsupport::writeFile(elsewhere / "config.yaml",
                         "backend: {url: \"https://local.example/x\"}\n");
  auto local = run(BENCH_PACKAGED_CLIENT_PATH);
  EXPECT_NE(local.out.find("backend.url = \"https://local.example/x\""), std::string::npos)
      << local.out;
  fs::remove(elsewhere / "config.yaml");
  fs::remove(base);
  auto missing = run(BENCH_PACKAGED_CLIENT_PATH);
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_NE(missing.out.find("ERROR: Erreur chargement config: open " + base), std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("embarquée"), std::string::npos) << missing.out;
  fs::remove_all(root);
}

}  // namespace
