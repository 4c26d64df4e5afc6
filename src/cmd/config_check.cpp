/*
 * Lists the effective configuration for -check-config and checks the settings a send depends on.
 * checkConfig loads the configuration into config::cfg, then walks its records through the
 * listValue overloads, which flatten nested fields into dotted keys and carry down whether a key
 * has an effect. A second walk collects the URLs to check, and checkSendSettings covers the
 * backend address, token and transport. Errors are added up rather than ending at the first group,
 * and the total decides the exit status.
 */
#include "cmd/config_check.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/transport.h"
#include "deliver/submit.h"
#include "exec/console.h"
#include "exec/text.h"
#include "net/http_client.h"
#include "net/tls_files.h"
#include "net/url.h"
#include "payload/trace_line.h"

namespace cmd {
namespace {

// One line of -check-config: a key, its value as a document would write it, and what the
// field list says of it.
struct Entry {
  // Full dotted path, which is also the key looked up in the provenance sources.
  std::string key;
  std::string value;
  bool inert = false;
  // Text from the field's rules, printed after the source in place of the generic "sans effet";
  // null when there is none.
  const char* note = nullptr;
};
using Entries = std::vector<Entry>;

// How the keys below a field are listed.
struct Scope {
  std::string path;
  bool inert = false;
  bool url = false;  // its text is a URL: its password is hidden
  const char* note = nullptr;
};

// The root scope has an empty path, so top-level keys get no leading dot.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Having no effect is inherited by what lies below, while the URL mark and the note belong to one
// field and start afresh.
Scope below(const Scope& s, std::string_view key) {
  return {.path = join(s.path, key), .inert = s.inert, .url = false, .note = nullptr};
}

void add(const Scope& s, std::string value, Entries& out) {
  out.push_back({.key = s.path, .value = std::move(value), .inert = s.inert, .note = s.note});
}

std::string quotedText(const Scope& s, const std::string& text) {
  return "\"" + (s.url ? net::redactURL(text) : text) + "\"";
}

// A free-form value: a map is opened into one entry per leaf, so key b under path a is listed as
// a.b. Null is written "~" without quotes, which keeps it distinct from the text "~".
void listValue(const Scope& s, const config::Value& v, Entries& out) {
  if (v.kind == config::Value::Kind::Map) {
    for (const auto& e : v.map) listValue(below(s, e.first), e.second, out);
    return;
  }
  const std::string text = v.kind == config::Value::Kind::Null ? "~" : v.traceText();
  add(s, v.kind == config::Value::Kind::Text ? quotedText(s, text) : text, out);
}

void listValue(const Scope& s, bool v, Entries& out) { add(s, v ? "true" : "false", out); }
void listValue(const Scope& s, std::int64_t v, Entries& out) { add(s, std::to_string(v), out); }
void listValue(const Scope& s, double v, Entries& out) { add(s, payload::traceNumber(v), out); }
void listValue(const Scope& s, const std::string& v, Entries& out) {
  add(s, quotedText(s, v), out);
}

// A list becomes a single entry: the integers 1 and 2 give "[1, 2]". An absent list gives "~" and
// an empty one "[]".
template <typename T>
void listValue(const Scope& s, const std::optional<std::vector<T>>& v, Entries& out) {
  if (!v) {
    add(s, "~", out);
    return;
  }
  std::string text = "[";
  for (const auto& item : *v) {
    // The opening bracket alone has length 1, so a longer text means an item is already there.
    if (text.size() > 1) text += ", ";
    // Items go through the overload for their own type into a scratch list, of which just the
    // value text is kept; this gives them the same quoting and URL masking as single values.
    Entries one;
    listValue(s, item, one);
    text += one.front().value;
  }
  add(s, text + "]", out);
}

// A filled map has no entry of its own, just those of its keys. Absent and empty maps would vanish
// from the listing, so they are written as "~" and "{}".
template <typename T>
void listValue(const Scope& s, const std::optional<std::map<std::string, T>>& v, Entries& out) {
  if (!v || v->empty()) {
    add(s, v ? "{}" : "~", out);
    return;
  }
  for (const auto& [key, value] : *v) listValue(below(s, key), value, out);
}

// Whether `key` is one of the space-separated words of `acting`.
bool listed(const char* acting, std::string_view key) {
  // For "ab cd" and key "cd": the first pass compares "ab" and drops three characters, the second
  // compares "cd" and matches. Whole words are compared, so "c" does not match.
  for (std::string_view rest = acting; !rest.empty();) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (rest.substr(0, end) == key) return true;
    // After the last word end + 1 is past the text, and remove_prefix must not be given more than
    // the size.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// Walks the fields a record declares in T::fields(), so a new field appears here once it is
// declared there. `acting`, when given, names the keys of this record that have an effect.
template <payload::Record T>
void listValue(const Scope& s, const T& record, Entries& out, const char* acting = nullptr) {
  auto one = [&](const auto& field) {
    Scope sub = below(s, field.key);
    const config::Rules& r = field.rules;
    // Three reasons make a key inert: its parent is, its own rule says so, or the parent's acting
    // list leaves it out. With acting "a b", key c and everything below it is inert.
    sub.inert = s.inert || r.inert || (acting != nullptr && !listed(acting, field.key));
    sub.url = r.url || r.maskedURL;
    sub.note = r.note;
    using M = std::remove_cvref_t<decltype(record.*(field.member))>;
    if constexpr (payload::Record<M>) {
      // A nested record receives the acting list of the field that holds it; that list is not
      // passed further down.
      listValue(sub, record.*(field.member), out, r.acting);
    } else {
      listValue(sub, record.*(field.member), out);
    }
  };
  std::apply([&](const auto&... field) { (one(field), ...); }, T::fields());
}

// Every URL key a send uses, with its text.
template <payload::Record T>
void urlKeys(const std::string& path, const T& record,
             std::vector<std::pair<std::string, std::string>>& out) {
  // Follows nested records and picks plain string members whose rule is `url`. Fields marked
  // maskedURL are hidden in the listing but not collected here.
  auto one = [&](const auto& field) {
    const auto& value = record.*(field.member);
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (payload::Record<M>) {
      urlKeys(join(path, field.key), value, out);
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (field.rules.url) out.emplace_back(join(path, field.key), value);
    }
  };
  std::apply([&](const auto&... field) { (one(field), ...); }, T::fields());
}

// The source of `key`: its own, else that of the list or free value it belongs to.
std::string sourceOf(const config::Provenance& p, const std::string& key) {
  if (auto it = p.sources.find(key); it != p.sources.end()) return it->second;
  return "absente : valeur zéro";
}

// The error text of a URL no send can use, naming the key; empty for a usable one.
std::string unusableURL(const std::string& key, const std::string& url) {
  auto st = net::checkSendableURL(url);
  // The URL is repeated in the error, so it goes through the same redaction as the listing.
  return st ? std::string()
            : fmt::format("{} : URL inutilisable ({}) : \"{}\"", key, st.error(),
                          net::redactURL(url));
}

// Prints the URL and send checks' errors as ERROR lines; gives their number. (A run only reports
// an unusable URL at its send, and queues the document: the check is where it is caught first.)
int reportSendSettings(const Options& opts, const config::Provenance& p) {
  std::vector<std::pair<std::string, std::string>> urls;
  urlKeys("", config::cfg, urls);
  std::vector<std::string> errors;
  for (const auto& [key, url] : urls) {
    // An empty URL is no error at this point; for backend.url, checkSendSettings reports it.
    if (std::string e = url.empty() ? std::string() : unusableURL(key, url); !e.empty())
      errors.push_back(std::move(e));
  }
  // A dry run skips the token and transport checks, but the URLs above are still checked.
  if (!opts.dryRun) {
    if (auto st = checkSendSettings(config::cfg.backend, p.fileToWrite()); !st) {
      errors.push_back(st.error());
    } else {
      auto source = deliver::tokenSource(config::cfg.backend.auth);
      exec::say("jeton : {} (valeur masquée)\n", source ? source.value() : source.error());
    }
  }
  for (const auto& e : errors) exec::say("ERROR: {}\n", e);
  return static_cast<int>(errors.size());
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  // The owned copy also provides the terminating null that inet_pton needs, which a string_view
  // does not guarantee.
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
  // User information goes before the port is cut, otherwise the colon in "u:p@host:80" would make
  // "u" the host.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Stops at the first failure, so it adds at most one error to the caller's count. The clear-text
// warning does not fail the check.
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

// Loading comes first: the listing and the checks below read config::cfg and the provenance it
// fills in.
int checkConfig(const Options& opts) {
  config::Provenance p;
  auto st = config::loadConfig(loadRequest(opts), &p);
  if (!st) {
    exec::say("ERROR: Erreur chargement config: {}\n", st.error());
    return 1;
  }
  Entries entries;
  listValue(Scope{}, config::cfg, entries);
  std::size_t hidden = 0;
  for (const Entry& e : entries) {
    if (e.inert && !opts.all) {
      ++hidden;
      continue;
    }
    const std::string what = e.note != nullptr ? std::string(" ; ") + e.note
                             : e.inert         ? std::string(" ; sans effet")
                                               : std::string();
    exec::say("{} = {}  ({}{})\n", e.key, e.value, sourceOf(p, e.key), what);
  }
  if (hidden > 0) exec::say("({} clé(s) sans effet non affichées : -all les montre)\n", hidden);
  // Only a warning: it is not added to the error count, so the configuration can still be declared
  // valid.
  if (const auto deadline = config::cfg.runtime.max_total_runtime_s; deadline <= 0) {
    exec::say(
        "WARN: runtime.max_total_runtime_s = {} : délai déjà écoulé, chaque outil et chaque "
        "benchmark échoue aussitôt\n",
        deadline);
  }
  int errors = reportSendSettings(opts, p);
  for (const auto& key : p.unknownKeys)
    exec::say("ERROR: clé de configuration inconnue : {}\n", key);
  // The total uses unknownCount, not the length of the list printed above.
  errors += static_cast<int>(p.unknownCount);
  if (errors > 0) {
    exec::say("Configuration refusée : {} erreur(s).\n", errors);
    return 1;
  }
  exec::say("Configuration valide.\n");
  return 0;
}

}  // namespace cmd
