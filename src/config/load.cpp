#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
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
};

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
  auto text =
      exec::readChecked(path, configFileRules(std::filesystem::path(path).parent_path().string()));
  if (text) announceLocal(path, text.value());
  return text;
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

exec::Result<std::vector<Document>> dropInDocuments(const std::string& dir, bool announce = true);

// The CA, client certificate and proxy of the remote configuration's fetch: those of the
// drop-ins, the only documents read before it (the remote one cannot name what it is fetched
// with). Drop-ins that cannot be read or decoded give none here; loadConfig reports them.
net::Transport remoteTransport(const std::string& dropInDir) {
  if (dropInDir.empty()) return {};
  auto read = dropInDocuments(dropInDir, /*announce=*/false);
  if (!read) return {};
  std::vector<Layer> layers;
  for (const Document& d : read.value())
    layers.push_back({.name = d.name, .text = d.text, .named = true});
  auto decoded = decodeLayers(layers);
  return decoded ? transportOf(decoded->config.backend.http) : net::Transport{};
}

// The first usable of -config (or ./config.yaml), the remote document, the embedded default.
exec::Result<Document> baseDocument(const LoadRequest& request) {
  using R = exec::Result<Document>;
  if (!request.localPath.empty()) {
    auto chosen = chosenDocument(request.localPath);
    if (!chosen) return R::failure(chosen.error());
    return R::success({.name = request.localPath, .text = std::move(chosen).value()});
  }
  if (auto local = localDocument()) return R::success(std::move(*local));
  if (!request.remoteURL.empty()) {
    if (auto remote = remoteDocument(request.remoteURL, remoteTransport(request.dropInDir))) {
      return R::success({.name = redactURL(request.remoteURL), .text = std::move(*remote)});
    }
  }
  exec::say("INFO: Utilisation de la configuration embarquée (fallback).\n");
  return R::success({.name = "configuration embarquée", .text = kDefaultConfigYAML});
}

// A drop-in's name: what a shell glob "*.yaml" matches (no hidden file, an editor's backup
// "x.yaml~" or "x.yaml.swp" is not one).
bool isDropInName(const std::string& name) {
  return !name.starts_with('.') && name.ends_with(".yaml");
}

// Every *.yaml file directly in `dir`, in byte order of their names, each read relative to the
// directory's descriptor under the checks of -config. A missing directory has none; one that
// cannot be opened or read, or a drop-in that cannot be used, is the error. `announce` prints
// the INFO line of each one read.
exec::Result<std::vector<Document>> dropInDocuments(const std::string& dir, bool announce) {
  using R = exec::Result<std::vector<Document>>;
  exec::OpenFailure why = exec::OpenFailure::Error;
  auto fd = exec::openDirectory(dir, &why);
  if (!fd && why == exec::OpenFailure::Missing) {
    exec::debugf("Aucun dossier de configuration {} : aucun fichier ajouté", dir);
    return R::success({});
  }
  if (!fd) return R::failure(fd.error());
  auto names = exec::listDirectory(fd->get(), dir);
  if (!names) return R::failure(names.error());
  const exec::FileRules rules = configFileRules(dir);
  std::vector<Document> out;
  for (const std::string& name : names.value()) {
    if (!isDropInName(name)) continue;
    const std::string path = (std::filesystem::path(dir) / name).string();
    auto text = exec::readChecked(name, rules, fd->get(), nullptr, path);
    if (!text) return R::failure(text.error());
    if (announce) {
      exec::say("INFO: Configuration complétée par {}.\n", path);
      exec::debugf("Contenu de {} : {} octets", path, text->size());
    }
    out.push_back({.name = path, .text = std::move(text).value()});
  }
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

exec::Status loadConfig(const LoadRequest& request, Provenance* provenance) {
  auto base = baseDocument(request);
  if (!base) return exec::Status::failure(base.error());
  std::vector<Document> dropIns;
  if (!request.dropInDir.empty()) {
    auto read = dropInDocuments(request.dropInDir);
    if (!read) return exec::Status::failure(read.error());
    dropIns = std::move(read).value();
  }
  std::vector<Layer> layers{{.name = base->name, .text = base->text}};
  for (const Document& d : dropIns)
    layers.push_back({.name = d.name, .text = d.text, .named = true});
  auto decoded = decodeLayers(layers);
  if (!decoded) return exec::Status::failure(decoded.error());
  // Ignored as before, but a typo no longer passes unseen.
  if (!request.quietUnknownKeys) {
    for (const auto& key : decoded->unknownKeys)
      exec::say("WARN: clé de configuration inconnue ignorée : {}\n", key);
  }
  g_config = std::move(decoded->config);
  exec::debugf("Config chargée : {}", payload::trace(cfg));
  if (provenance != nullptr) {
    *provenance = Provenance{.base = base->name,
                             .dropInDir = request.dropInDir,
                             .dropIns = {},
                             .sources = std::move(decoded->sources),
                             .unknownKeys = std::move(decoded->unknownKeys)};
    for (const Document& d : dropIns) provenance->dropIns.push_back(d.name);
  }
  return exec::okStatus();
}

}  // namespace config
