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

// The text itself stays out of the trace: it may hold a password (backend.url) or, read from a
// file someone else prepared, lines meant for root's terminal. The decoded record is traced.
void announceLocal(const std::string& path, const std::string& text) {
  exec::say("INFO: Configuration locale chargée depuis {}.\n", path);
  exec::debugf("Contenu de {} : {} octets", path, text.size());
}

// config.yaml in the working directory, when there is a usable one. It may have been planted by
// another user (the directory may be /tmp): it must pass configFileRules, and be neither a link
// nor a FIFO.
std::optional<std::string> localDocument() {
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
  return std::move(text).value();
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
std::optional<std::string> remoteDocument(const std::string& url) {
  auto answer = httpExchange({.method = "GET",
                              .url = url,
                              .headers = {},
                              .body = nullptr,
                              .timeout = kRemoteTimeout,
                              .readBody = true});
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

exec::Status loadConfig(const std::string& remoteURL, const std::string& localPath) {
  std::optional<std::string> document;
  if (!localPath.empty()) {
    auto chosen = chosenDocument(localPath);
    if (!chosen) return exec::Status::failure(chosen.error());
    document = std::move(chosen).value();
  } else {
    document = localDocument();
  }
  if (!document && !remoteURL.empty()) document = remoteDocument(remoteURL);
  if (!document) {
    exec::say("INFO: Utilisation de la configuration embarquée (fallback).\n");
    document = kDefaultConfigYAML;
  }
  std::vector<std::string> unknownKeys;
  auto decoded = decodeConfig(*document, &unknownKeys);
  if (!decoded) return exec::Status::failure(decoded.error());
  // Ignored as before, but a typo no longer passes unseen.
  for (const auto& key : unknownKeys)
    exec::say("WARN: clé de configuration inconnue ignorée : {}\n", key);
  g_config = std::move(decoded).value();
  exec::debugf("Config chargée : {}", payload::trace(cfg));
  return exec::okStatus();
}

}  // namespace config
