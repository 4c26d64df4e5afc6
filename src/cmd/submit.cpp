#include "cmd/submit.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmd/progress.h"
#include "config/config.h"
#include "exec/debug_log.h"
#include "exec/switches.h"
#include "net/http_client.h"

namespace cmd {
namespace {

constexpr std::chrono::seconds kPostTimeout{15};
// The deployment's test token, a build setting; sent only when API_TOKEN is not set.
constexpr const char* kFallbackToken = BENCH_FALLBACK_TOKEN;

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A header value may not hold control characters: a line break would start a new header.
bool fitsInHeader(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

exec::Result<long> postPayload(const std::string& url, const std::string& token,
                               const std::string& body) {
  if (!fitsInHeader(token)) {
    return exec::Result<long>::failure(
        fmt::format("POST \"{}\": invalid Authorization header value (API_TOKEN holds a control "
                    "character)",
                    net::redactURL(url)));
  }
  auto answer = net::httpExchange({
      .method = "POST",
      .url = url,
      // No "Expect: 100-continue": the body goes at once, as with any plain client.
      .headers = {"Content-Type: application/json", "Authorization: Bearer " + token, "Expect:"},
      .body = &body,
      .timeout = kPostTimeout,
      .readBody = false,
  });
  if (!answer) return exec::Result<long>::failure(answer.error());
  return exec::Result<long>::success(answer->status);
}

void submitPayload(const std::string& body) {
  if (exec::dryRun) {
    std::fputs("DRY RUN: Payload non envoyé.\n", stdout);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return;
  }
  std::string token;
  if (const char* fromEnv = std::getenv("API_TOKEN")) {
    exec::debugf("API_TOKEN fourni via l'environnement.");
    token = fromEnv;
  } else {
    print("INFO: API_TOKEN absent, envoi avec token de test\n");
    token = kFallbackToken;
  }
  auto status = postPayload(config::cfg.backend.url, token, body);
  if (!status) {
    printProgress(6, 6, "Envoi HTTP", "ERROR");
    print("Erreur: " + status.error() + "\n");
    return;
  }
  const long code = status.value();
  printProgress(6, 6, "Envoi HTTP",
                code >= 200 && code <= 299 ? "OK" : fmt::format("FAIL {}", code));
}

}  // namespace cmd
