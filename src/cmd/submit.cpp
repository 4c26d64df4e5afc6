#include "cmd/submit.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cmd/progress.h"
#include "config/config.h"
#include "exec/console.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/switches.h"
#include "net/http_client.h"

namespace cmd {
namespace {

constexpr std::chrono::seconds kPostTimeout{15};
// The deployment's test token, a build setting; sent only when API_TOKEN is not set.
constexpr const char* kFallbackToken = BENCH_FALLBACK_TOKEN;
constexpr std::int64_t kMaxTokenFileBytes = 64 << 10;

// A header value may not hold control characters: a line break would start a new header.
bool fitsInHeader(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A token file holds a secret: a regular file, ours or root's, that no one else may read or
// write, and small (a token, not a log).
std::optional<std::string> tokenFromFile(const std::string& path, bool missingIsSilent) {
  exec::OpenFailure kind = exec::OpenFailure::Error;
  auto text = exec::readChecked(
      path, {.maxBytes = kMaxTokenFileBytes, .refuseSharedWrite = true, .refuseSharedRead = true},
      AT_FDCWD, &kind);
  if (!text) {
    if (!(missingIsSilent && kind == exec::OpenFailure::Missing)) {
      exec::printOut("WARN: Impossible de lire le token " + path + " (" + text.error() +
                     "), tentative fallback...\n");
    }
    return std::nullopt;
  }
  std::string token = std::move(text).value();
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  exec::debugf("API_TOKEN lu depuis {}.", path);
  return token;
}

// API_TOKEN; else the file API_TOKEN_FILE names; else, when neither is set, the systemd
// credential "api_token"; else the deployment's test token (with an INFO line).
std::string bearerToken() {
  if (const char* fromEnv = std::getenv("API_TOKEN")) {
    exec::debugf("API_TOKEN fourni via l'environnement.");
    return fromEnv;
  }
  std::optional<std::string> token;
  const char* file = std::getenv("API_TOKEN_FILE");
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (file != nullptr) {
    token = tokenFromFile(file, /*missingIsSilent=*/false);
  } else if (credentials != nullptr && *credentials != '\0') {
    // A unit without LoadCredential=api_token has no such file: not a fault.
    token = tokenFromFile(std::string(credentials) + "/api_token", /*missingIsSilent=*/true);
  }
  if (token) return *token;
  exec::printOut("INFO: API_TOKEN absent, envoi avec token de test\n");
  return kFallbackToken;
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

SendOutcome submitPayload(const std::string& body, bool printDocument) {
  return submitPayload(body, config::cfg.backend.url, printDocument);
}

SendOutcome submitPayload(const std::string& body, const std::string& url, bool printDocument) {
  if (exec::dryRun) {
    exec::printOut("DRY RUN: Payload non envoyé.\n");
    if (printDocument) {
      exec::printOut(body);
      exec::printOut("\n");
    }
    return SendOutcome::NotSent;
  }
  auto status = postPayload(url, bearerToken(), body);
  if (!status) {
    printProgress(6, 6, "Envoi HTTP", "ERROR");
    exec::printOut("Erreur: " + status.error() + "\n");
    return SendOutcome::Refused;
  }
  const long code = status.value();
  const bool accepted = code >= 200 && code <= 299;
  printProgress(6, 6, "Envoi HTTP", accepted ? "OK" : fmt::format("FAIL {}", code));
  return accepted ? SendOutcome::Accepted : SendOutcome::Refused;
}

}  // namespace cmd
