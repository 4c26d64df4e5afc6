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

#include "config/config.h"
#include "config/decode.h"
#include "config/http_client.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "payload/trace_line.h"

namespace config {
namespace {

constexpr const char* kLocalName = "config.yaml";
constexpr std::chrono::seconds kRemoteTimeout{10};
constexpr std::int64_t kMaxLocalBytes = 1 << 20;

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The whole content of `path`, or the error of the step that failed.
exec::Result<std::string> readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return exec::Result<std::string>::failure("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return exec::Result<std::string>::failure("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return exec::Result<std::string>::success(std::move(text));
}

// config.yaml in the working directory, when there is a readable one.
std::optional<std::string> localDocument() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    exec::debugf("Impossible de déterminer le dossier d'exécution pour chercher config.yaml : {}",
                 "getwd: " + ec.message());
    return std::nullopt;
  }
  const std::string path = (cwd / kLocalName).string();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    exec::debugf("Aucun config.yaml local ({}) : {}", path,
                 "stat " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    exec::debugf("Aucun config.yaml local ({}) : {}", path, "<nil>");
    return std::nullopt;
  }
  auto text = readWhole(path);
  if (!text) {
    print("WARN: Impossible de lire " + path + " (" + text.error() + "), tentative fallback...\n");
    return std::nullopt;
  }
  print("INFO: Configuration locale chargée depuis " + path + ".\n");
  exec::debugf("Contenu de {} :\n{}", path, text.value());
  return std::move(text).value();
}

// The file chosen with -config: read with the checks of a file another user may have prepared
// (a regular file of at most 1 MiB, owned by us, root or the directory's owner, writable by no one
// else); any refusal is an error.
exec::Result<std::string> chosenDocument(const std::string& path) {
  exec::FileRules rules{.maxBytes = kMaxLocalBytes, .refuseSharedWrite = true};
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat st {};
  if (stat(dir.empty() ? "." : dir.c_str(), &st) == 0) rules.alsoOwner = st.st_uid;
  auto text = exec::readChecked(path, rules);
  if (!text) return text;
  print("INFO: Configuration locale chargée depuis " + path + ".\n");
  exec::debugf("Contenu de {} :\n{}", path, text.value());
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
    print("WARN: Impossible de charger la config distante (" + error +
          "), tentative fallback...\n");
    return std::nullopt;
  }
  print("INFO: Configuration distante chargée.\n");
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
    print("INFO: Utilisation de la configuration embarquée (fallback).\n");
    document = kDefaultConfigYAML;
  }
  auto decoded = decodeConfig(*document);
  if (!decoded) return exec::Status::failure(decoded.error());
  cfg = std::move(decoded).value();
  exec::debugf("Config chargée : {}", payload::trace(cfg));
  return exec::okStatus();
}

}  // namespace config
