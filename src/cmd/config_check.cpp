#include "cmd/config_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/transport.h"
#include "deliver/submit.h"
#include "exec/console.h"
#include "exec/text.h"
#include "net/http_client.h"
#include "net/tls_files.h"
#include "payload/trace_line.h"

namespace cmd {
namespace {

// One line of -check-config: a key, its value as a document would write it, and its source.
struct Entry {
  std::string key;
  std::string value;
};
using Entries = std::vector<Entry>;

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string quotedText(const std::string& key, const std::string& text) {
  const bool url = key == "backend.url" || key == "backend.http.proxy";
  const std::string shown = url ? net::redactURL(text) : text;
  return "\"" + shown + "\"";
}

void listValue(const std::string& path, const config::Value& v, Entries& out) {
  if (v.kind == config::Value::Kind::Map) {
    for (const auto& e : v.map) listValue(join(path, e.first), e.second, out);
    return;
  }
  const std::string text = v.kind == config::Value::Kind::Null ? "~" : v.traceText();
  out.push_back({path, v.kind == config::Value::Kind::Text ? quotedText(path, text) : text});
}

void listValue(const std::string& path, bool v, Entries& out) {
  out.push_back({path, v ? "true" : "false"});
}
void listValue(const std::string& path, std::int64_t v, Entries& out) {
  out.push_back({path, std::to_string(v)});
}
void listValue(const std::string& path, double v, Entries& out) {
  out.push_back({path, payload::traceNumber(v)});
}
void listValue(const std::string& path, const std::string& v, Entries& out) {
  out.push_back({path, quotedText(path, v)});
}

template <typename T>
void listValue(const std::string& path, const std::optional<std::vector<T>>& v, Entries& out) {
  if (!v) {
    out.push_back({path, "~"});
    return;
  }
  std::string text = "[";
  for (const auto& item : *v) {
    if (text.size() > 1) text += ", ";
    Entries one;
    listValue(path, item, one);
    text += one.front().value;
  }
  out.push_back({path, text + "]"});
}

template <typename T>
void listValue(const std::string& path, const std::optional<std::map<std::string, T>>& v,
               Entries& out) {
  if (!v || v->empty()) {
    out.push_back({path, v ? "{}" : "~"});
    return;
  }
  for (const auto& [key, value] : *v) listValue(join(path, key), value, out);
}

template <payload::Record T>
void listValue(const std::string& path, const T& record, Entries& out) {
  std::apply(
      [&](const auto&... field) {
        (listValue(join(path, field.key), record.*(field.member), out), ...);
      },
      T::fields());
}

// The source of `key`: its own, else that of the list or free value it belongs to.
std::string sourceOf(const config::Provenance& p, const std::string& key) {
  if (auto it = p.sources.find(key); it != p.sources.end()) return it->second;
  return "absente : valeur zéro";
}

// Prints the send checks' errors as ERROR lines; gives their number.
int reportSendSettings(const Options& opts, const config::Provenance& p) {
  if (opts.dryRun) return 0;
  auto st = checkSendSettings(config::cfg.backend, p.fileToWrite());
  if (st) {
    auto source = deliver::tokenSource(config::cfg.backend.auth);
    exec::say("jeton : {} (valeur masquée)\n", source ? source.value() : source.error());
    return 0;
  }
  exec::say("ERROR: {}\n", st.error());
  return 1;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string h = exec::lowerASCII(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string clearTextHost(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (exec::lowerASCII(url.substr(0, kScheme.size())) != kScheme) return {};
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

exec::Status checkSendSettings(const config::Backend& backend, const std::string& fileToWrite) {
  if (backend.url.empty()) {
    return exec::Status::failure(
        "backend.url vide : rien ne peut être envoyé ; indiquez l'adresse "
        "du backend dans " +
        fileToWrite);
  }
  if (const std::string host = clearTextHost(backend.url); !host.empty() && !isLoopbackHost(host)) {
    exec::say(
        "WARN: backend.url en http:// vers {} : le token circule en clair (https:// le "
        "chiffre)\n",
        host);
  }
  if (auto source = deliver::tokenSource(backend.auth); !source) {
    return exec::Status::failure(source.error() + " ; aucun envoi avec le token de test");
  }
  return net::checkTransport(config::transportOf(backend.http));
}

int checkConfig(const Options& opts) {
  config::Provenance p;
  auto st = config::loadConfig({.remoteURL = opts.configURL,
                                .localPath = opts.configPath,
                                .dropInDir = opts.configDir,
                                .quietUnknownKeys = true},
                               &p);
  if (!st) {
    exec::say("ERROR: Erreur chargement config: {}\n", st.error());
    return 1;
  }
  Entries entries;
  listValue("", config::cfg, entries);
  for (const Entry& e : entries) {
    exec::say("{} = {}  ({})\n", e.key, e.value, sourceOf(p, e.key));
  }
  int errors = reportSendSettings(opts, p);
  for (const auto& key : p.unknownKeys) {
    exec::say("ERROR: clé de configuration inconnue : {}\n", key);
    ++errors;
  }
  if (errors > 0) {
    exec::say("Configuration refusée : {} erreur(s).\n", errors);
    return 1;
  }
  exec::say("Configuration valide.\n");
  return 0;
}

}  // namespace cmd
