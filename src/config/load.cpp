#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/decode.h"
#include "config/scoped_config.h"
#include "config/transport.h"
#include "exec/console.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "net/http_client.h"
#include "payload/trace_line.h"

namespace config {

namespace {
Config g_config;
}  // namespace

const Config& cfg = g_config;

namespace detail {
Config& writableConfig() { return g_config; }
}  // namespace detail

namespace {

using net::httpExchange;
using net::redactURL;

constexpr const char* kLocalName = "config.yaml";
constexpr std::chrono::seconds kRemoteTimeout{10};

// A configuration is a few KiB; a larger file (a link to /dev/zero, a log) is not one.
constexpr std::int64_t kMaxConfigBytes = 1 << 20;

// The checks of a configuration file in `dir`, which another user may have prepared: a regular
// file with one name and of a bounded size, owned by the effective user or root, and writable by
// no one else. A user other than root also accepts the directory's owner; root does not: that
// user would choose where root sends the token and writes its files.
exec::FileRules configFileRules(const std::string& dir) {
  exec::FileRules rules{.maxBytes = kMaxConfigBytes};
  if (struct stat st{}; geteuid() != 0 && stat(dir.empty() ? "." : dir.c_str(), &st) == 0)
    rules.alsoOwner = st.st_uid;
  return rules;
}

struct Document {
  std::string name;
  std::string text;
  std::string remoteURL = {};  // where a remote document came from
  bool machine = false;        // the machine's configuration, taken for want of another
};

// Unknown keys shown one per line; the rest are counted in one line.
constexpr std::size_t kShownUnknownKeys = 5;

// The file `path` (a configuration or a secret), read relative to its directory once every level
// of that directory has passed the trusted walk: no level another user controls, no link of
// theirs. `why` as readChecked gives it (Missing for a missing level too).
exec::Result<std::string> readUnderTrustedDir(const std::string& path, const exec::FileRules& rules,
                                              exec::OpenFailure* why) {
  const std::string abs = exec::absolutePath(path);
  if (abs.empty()) {
    if (why != nullptr) *why = exec::OpenFailure::Error;
    return exec::Result<std::string>::failure(exec::sysError("getwd", path, errno));
  }
  const std::filesystem::path p(abs);
  auto dir = exec::openTrustedDir(p.parent_path().string(), /*create=*/false, 0, why);
  if (!dir) return exec::Result<std::string>::failure(dir.error());
  return exec::readChecked(p.filename().string(), rules, dir->fd.get(), why, path);
}

// The text itself stays out of the trace: it may hold a password (backend.url) or, read from a
// file someone else prepared, lines meant for root's terminal. The decoded record is traced.
void announceLocal(const std::string& path, const std::string& text) {
  exec::say("INFO: Configuration locale chargée depuis {}.\n", path);
  exec::debugf("Contenu de {} : {} octets", path, text.size());
}

// config.yaml in the working directory, when there is a usable one. It may have been planted by
// another user (the directory may be /tmp): it must pass configFileRules, and be neither a link
// nor a FIFO.
std::optional<Document> localDocument() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    exec::debugf("Impossible de déterminer le dossier d'exécution pour chercher config.yaml : {}",
                 "getwd: " + ec.message());
    return std::nullopt;
  }
  const std::string path = (cwd / kLocalName).string();
  exec::OpenFailure why = exec::OpenFailure::Error;
  // Opened relative to the working directory, not by the path looked up again.
  auto text = exec::readChecked(kLocalName, configFileRules("."), AT_FDCWD, &why, path);
  if (!text && why == exec::OpenFailure::Missing) {
    exec::debugf("Aucun config.yaml local ({}) : {}", path,
                 "stat " + path + ": " + std::strerror(ENOENT));
    return std::nullopt;
  }
  if (!text && why == exec::OpenFailure::Directory) {
    exec::debugf("Aucun config.yaml local ({}) : {}", path, "<nil>");
    return std::nullopt;
  }
  if (!text) {
    exec::say("WARN: Impossible de lire {} ({}), tentative fallback...\n", path, text.error());
    return std::nullopt;
  }
  announceLocal(path, text.value());
  return Document{.name = path, .text = std::move(text).value()};
}

// The file chosen with -config, under the same checks as config.yaml; any refusal (a missing
// file included) is an error.
exec::Result<std::string> chosenDocument(const std::string& path) {
  auto text = readUnderTrustedDir(
      path, configFileRules(std::filesystem::path(path).parent_path().string()), nullptr);
  if (text) announceLocal(path, text.value());
  return text;
}

// The URL of -config-url, else the one line of -config-url-file (a secret's file: ours or root's,
// read by no one else, no link), else BENCH_CONFIG_URL: the last two keep a password off the
// command line, which every user reads in /proc.
exec::Result<std::string> remoteURLOf(const LoadRequest& request) {
  using R = exec::Result<std::string>;
  if (!request.remoteURL.empty()) return R::success(request.remoteURL);
  if (request.remoteURLFile.empty()) {
    const char* env = std::getenv("BENCH_CONFIG_URL");
    return R::success(env != nullptr ? env : "");
  }
  auto text = readUnderTrustedDir(request.remoteURLFile,
                                  {.maxBytes = 8192, .refuseSharedRead = true}, nullptr);
  if (!text) return R::failure("-config-url-file : " + text.error());
  std::string url = std::move(text).value();
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (url.empty() || url.find('\n') != std::string::npos) {
    return R::failure("-config-url-file : " + request.remoteURLFile +
                      " : une seule ligne attendue, l'URL");
  }
  return R::success(std::move(url));
}

// The body of a 2xx answer for `url`; any other outcome is a failed fetch.
std::optional<std::string> remoteDocument(const std::string& url, const net::Transport& transport) {
  auto answer = httpExchange({.method = "GET",
                              .url = url,
                              .headers = {},
                              .body = nullptr,
                              .timeout = kRemoteTimeout,
                              .readBody = true,
                              .transport = transport});
  std::string error;
  if (!answer) {
    error = answer.error();
  } else if (answer->status < 200 || answer->status > 299) {
    // An error page is not a configuration.
    error = "GET \"" + redactURL(url) + "\": HTTP " + std::to_string(answer->status);
  }
  if (!error.empty()) {
    exec::say("WARN: Impossible de charger la config distante ({}), tentative fallback...\n",
              error);
    return std::nullopt;
  }
  exec::say("INFO: Configuration distante chargée.\n");
  return answer->body;
}

exec::Result<std::vector<Document>> dropInDocuments(const std::string& dir,
                                                    const DropInCandidate& candidate,
                                                    bool announce = true);

// The CA, client certificate and proxy of the remote configuration's fetch: those of the
// drop-ins, the only documents read before it (the remote one cannot name what it is fetched
// with). Drop-ins that cannot be read or decoded give none here; loadConfig reports them.
net::Transport remoteTransport(const std::string& dropInDir) {
  if (dropInDir.empty()) return {};
  auto read = dropInDocuments(dropInDir, {}, /*announce=*/false);
  if (!read) return {};
  std::vector<Layer> layers;
  for (const Document& d : read.value())
    layers.push_back({.name = d.name, .text = d.text, .named = true});
  auto decoded = decodeLayers(layers);
  return decoded ? transportOf(decoded->config.backend.http) : net::Transport{};
}

// The first usable of -config (or ./config.yaml), the remote document, then the machine's
// configuration in a package build (read as -config is), else the embedded default.
exec::Result<Document> baseDocument(const LoadRequest& request, const std::string& remoteURL) {
  using R = exec::Result<Document>;
  if (!request.localPath.empty()) {
    auto text = chosenDocument(request.localPath);
    if (!text) return R::failure(text.error());
    return R::success({.name = request.localPath, .text = std::move(text).value()});
  }
  if (auto local = localDocument()) return R::success(std::move(*local));
  if (!remoteURL.empty()) {
    if (auto remote = remoteDocument(remoteURL, remoteTransport(request.dropInDir))) {
      return R::success(
          {.name = redactURL(remoteURL), .text = std::move(*remote), .remoteURL = remoteURL});
    }
  }
  if (!request.machine.base.empty()) {
    auto text = chosenDocument(request.machine.base);
    if (!text) return R::failure(text.error());
    return R::success(
        {.name = request.machine.base, .text = std::move(text).value(), .machine = true});
  }
  exec::say("INFO: Utilisation de la configuration embarquée (fallback).\n");
  return R::success({.name = "configuration embarquée", .text = kDefaultConfigYAML});
}

// A drop-in's name: what a shell glob "*.yaml" matches (no hidden file, an editor's backup
// "x.yaml~" or "x.yaml.swp" is not one).
bool isDropInName(const std::string& name) {
  return !name.starts_with('.') && name.ends_with(".yaml");
}

// The drop-in directory: the levels above it walked from "/" like payload.dir's, then the
// directory itself opened without following a link and writable by no one else, sticky or not (a
// user who may add entries could put a FIFO or a file of hers there and fail every run). `why`
// receives Missing when it or a level above is missing.
exec::Result<exec::Fd> openDropInDir(const std::string& dir, exec::OpenFailure* why) {
  using R = exec::Result<exec::Fd>;
  const std::string abs = exec::absolutePath(dir);
  if (abs.empty()) return R::failure(exec::sysError("getwd", dir, errno));
  const std::filesystem::path p(abs);
  if (abs != "/") {
    auto parent = exec::openTrustedDir(p.parent_path().string(), /*create=*/false, 0, why);
    if (!parent) return R::failure(parent.error());
  }
  auto fd = exec::openDirectory(dir, why);
  if (!fd) return fd;
  struct stat st{};
  if (fstat(fd->get(), &st) != 0) return R::failure(exec::sysError("stat", dir, errno));
  std::string reason;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    reason = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "writable by group or others";
  }
  if (reason.empty()) return fd;
  if (why != nullptr) *why = exec::OpenFailure::Refused;
  return R::failure("open " + dir + ": " + reason);
}

// The candidate drop-in of -check-config -drop-in, under the checks of -config.
exec::Result<Document> candidateDocument(const std::string& path) {
  auto text = chosenDocument(path);
  if (!text) return exec::Result<Document>::failure(text.error());
  return exec::Result<Document>::success({.name = path, .text = std::move(text).value()});
}

// Every *.yaml file directly in `dir`, in byte order of their names, each read relative to the
// directory's descriptor under the checks of -config. A missing directory has none; one that
// cannot be used or read, or a drop-in that cannot be used, is the error. A candidate takes the
// place of the drop-in of its name, or comes last without one. `announce` prints the INFO line
// of each one read.
exec::Result<std::vector<Document>> dropInDocuments(const std::string& dir,
                                                    const DropInCandidate& candidate,
                                                    bool announce) {
  using R = exec::Result<std::vector<Document>>;
  if (!candidate.name.empty() &&
      (!isDropInName(candidate.name) || candidate.name.find('/') != std::string::npos)) {
    return R::failure("-drop-in-name " + candidate.name +
                      " : un nom de fichier de config.d en .yaml est attendu");
  }
  std::vector<std::pair<std::string, Document>> named;
  if (!dir.empty()) {
    exec::OpenFailure why = exec::OpenFailure::Error;
    auto walked = openDropInDir(dir, &why);
    if (!walked && why != exec::OpenFailure::Missing) return R::failure(walked.error());
    if (!walked) exec::debugf("Aucun dossier de configuration {} : aucun fichier ajouté", dir);
    auto names = walked ? exec::listDirectory(walked->get(), dir)
                        : exec::Result<std::vector<std::string>>::success({});
    if (!names) return R::failure(names.error());
    const exec::FileRules rules = configFileRules(dir);
    for (const std::string& name : names.value()) {
      if (!isDropInName(name) || name == candidate.name) continue;
      const std::string path = (std::filesystem::path(dir) / name).string();
      auto text = exec::readChecked(name, rules, walked->get(), nullptr, path);
      if (!text) return R::failure(text.error());
      if (announce) {
        exec::say("INFO: Configuration complétée par {}.\n", path);
        exec::debugf("Contenu de {} : {} octets", path, text->size());
      }
      named.emplace_back(name, Document{.name = path, .text = std::move(text).value()});
    }
  }
  if (!candidate.path.empty()) {
    auto doc = candidateDocument(candidate.path);
    if (!doc) return R::failure(doc.error());
    // Without a name it is read last: after every name a glob can give.
    const std::string at = candidate.name.empty() ? std::string(1, '\xff') : candidate.name;
    auto pos =
        std::find_if(named.begin(), named.end(), [&](const auto& e) { return e.first > at; });
    named.emplace(pos, at, std::move(doc).value());
  }
  std::vector<Document> out;
  for (auto& e : named) out.push_back(std::move(e.second));
  return R::success(std::move(out));
}

}  // namespace

std::string Value::traceText() const {
  switch (kind) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return boolean ? "true" : "false";
    case Kind::Int:
      return std::to_string(integer);
    case Kind::Float:
      return payload::traceNumber(number);
    case Kind::Text:
      return text;
    case Kind::List:
      return payload::trace(list);
    case Kind::Map: {
      std::map<std::string, Value> sorted;
      for (const auto& e : map) sorted.emplace(e.first, e.second);
      return payload::trace(sorted);
    }
  }
  return {};
}

net::Transport transportOf(const Http& http) {
  return {.caFile = http.ca_file,
          .clientCert = http.client_cert,
          .clientKey = http.client_key,
          .proxy = http.proxy};
}

std::vector<std::string> unknownKeyLines(const std::vector<std::string>& keys, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keys.size() && i < kShownUnknownKeys; ++i) out.push_back(keys[i]);
  if (count > out.size()) {
    out.push_back(fmt::format("... et {} autre(s) (en tout {})", count - out.size(), count));
  }
  return out;
}

exec::Status loadConfig(const LoadRequest& request, Provenance* provenance) {
  auto remoteURL = remoteURLOf(request);
  if (!remoteURL) return exec::Status::failure(remoteURL.error());
  auto base = baseDocument(request, remoteURL.value());
  if (!base) return exec::Status::failure(base.error());
  // The machine's drop-ins go with the machine's configuration.
  const std::string dropInDir =
      request.dropInDir.empty() && base->machine ? request.machine.dropInDir : request.dropInDir;
  auto dropIns = dropInDocuments(dropInDir, request.candidate);
  if (!dropIns) return exec::Status::failure(dropIns.error());
  std::vector<Layer> layers{{.name = base->name, .text = base->text, .remoteURL = base->remoteURL}};
  for (const Document& d : dropIns.value())
    layers.push_back({.name = d.name, .text = d.text, .named = true});
  auto decoded = decodeLayers(layers);
  if (!decoded) return exec::Status::failure(decoded.error());
  // Ignored as before, but a typo no longer passes unseen; a flood of them takes a few lines.
  if (!request.quietUnknownKeys) {
    for (const auto& line : unknownKeyLines(decoded->unknownKeys, decoded->unknownCount))
      exec::say("WARN: clé de configuration inconnue ignorée : {}\n", line);
  }
  g_config = std::move(decoded->config);
  exec::debugf("Config chargée : {}", payload::trace(cfg));
  if (provenance != nullptr) {
    *provenance =
        Provenance{.base = base->name,
                   .dropInDir = dropInDir,
                   .dropIns = {},
                   .sources = std::move(decoded->sources),
                   .unknownKeys = unknownKeyLines(decoded->unknownKeys, decoded->unknownCount),
                   .unknownCount = decoded->unknownCount};
    for (const Document& d : dropIns.value()) provenance->dropIns.push_back(d.name);
  }
  return exec::okStatus();
}

}  // namespace config
