#include "deliver/submit.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/transport.h"
#include "deliver/outbox.h"
#include "deliver/round.h"
#include "deliver/state.h"
#include "exec/console.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/progress.h"
#include "exec/switches.h"
#include "exec/text.h"
#include "net/http_client.h"
#include "net/retry_after.h"

namespace deliver {
namespace {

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
// write, and small (a token, not a log). A file that is not there fails with kind NotFound.
exec::Result<std::string> tokenFromFile(const std::string& path) {
  auto text = exec::readChecked(
      path, {.maxBytes = kMaxTokenFileBytes, .refuseSharedWrite = true, .refuseSharedRead = true});
  if (!text) return text;
  std::string token = std::move(text).value();
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  exec::debugf("API_TOKEN lu depuis {}.", path);
  return exec::Result<std::string>::success(std::move(token));
}

// The first token of: API_TOKEN; the file API_TOKEN_FILE names; when that is not set, the systemd
// credential "api_token"; backend.auth.token_file. `quiet` keeps the WARN lines of unusable files
// for the send itself.
struct TokenChoice {
  std::optional<std::string> token;
  std::string source;     // where it came from
  std::string fileError;  // backend.auth.token_file is set and cannot be used
};

TokenChoice chooseToken(const config::Auth& auth, bool quiet) {
  if (const char* fromEnv = std::getenv("API_TOKEN")) {
    if (!quiet) exec::debugf("API_TOKEN fourni via l'environnement.");
    return {.token = fromEnv, .source = "API_TOKEN", .fileError = {}};
  }
  // API_TOKEN_FILE, else the credential: a unit without LoadCredential=api_token has no such
  // file, which is not a fault.
  std::string path;
  bool missingIsSilent = false;
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (const char* file = std::getenv("API_TOKEN_FILE")) {
    path = file;
  } else if (credentials != nullptr && *credentials != '\0') {
    path = std::string(credentials) + "/api_token";
    missingIsSilent = true;
  }
  if (!path.empty()) {
    auto token = tokenFromFile(path);
    if (token) return {.token = std::move(token).value(), .source = path, .fileError = {}};
    if (!quiet && !(missingIsSilent && token.failedWith(exec::ErrorKind::NotFound))) {
      exec::say("WARN: Impossible de lire le token {} ({}), tentative fallback...\n", path,
                token.error());
    }
  }
  if (auth.token_file.empty()) return {};
  auto token = tokenFromFile(auth.token_file);
  if (!token) return {.token = std::nullopt, .source = auth.token_file, .fileError = token.error()};
  return {.token = std::move(token).value(), .source = auth.token_file, .fileError = {}};
}

// The token of chooseToken, else the deployment's test token (with an INFO line); nothing when
// the configured token file cannot be used: a machine set up with one never posts the test token.
exec::Result<std::string> bearerToken(const config::Auth& auth) {
  TokenChoice choice = chooseToken(auth, /*quiet=*/false);
  if (choice.token) return exec::Result<std::string>::success(std::move(*choice.token));
  if (!choice.fileError.empty()) {
    return exec::Result<std::string>::failure("backend.auth.token_file : " + choice.fileError);
  }
  exec::say("INFO: API_TOKEN absent, envoi avec token de test\n");
  return exec::Result<std::string>::success(kFallbackToken);
}

// The attempts of one document, each new one announced with its wait and the last outcome.
Delivery sendWithRetries(const PostOnce& post, const RetryPolicy& policy,
                         const exec::Context& deadline, bool bounded) {
  Delivery d = retrySend(
      post, policy, deadline,
      [&](int next, Millis wait, const Attempt& last) {
        exec::say("INFO: nouvel essai d'envoi {}/{} dans {:.1f} s ({})\n", next, policy.retries + 1,
                  static_cast<double>(wait.count()) / 1000.0,
                  last.answered() ? fmt::format("FAIL {}", last.status) : last.failure.text);
      },
      bounded);
  if (d.cutByDeadline) {
    exec::say("INFO: pas de nouvel essai d'envoi : délai de l'exécution atteint\n");
  }
  return d;
}

// The "Envoi HTTP" line for this run's document, after its last attempt, or SKIPPED (with the
// document that ended the round) when it was not attempted.
void reportProgress(const RoundOutcome& r) {
  if (!r.ownLast) {
    exec::printProgress(6, 6, "Envoi HTTP", "SKIPPED");
    exec::say("WARN: payload non envoyé : le backend n'a pas pris le payload en attente {} ({})\n",
              r.stoppedAt,
              r.end == RoundEnd::Deadline ? std::string("délai de l'exécution atteint")
                                          : outcomeText(r.stoppedBy));
    return;
  }
  const Attempt& last = *r.ownLast;
  if (last.answered()) {
    exec::printProgress(6, 6, "Envoi HTTP",
                        last.accepted() ? "OK" : fmt::format("FAIL {}", last.status));
    return;
  }
  exec::printProgress(6, 6, "Envoi HTTP", "ERROR");
  exec::say("Erreur: {}\n", last.failure.text);
}

// "FAIL 401, " for an answer, nothing when none came (the Erreur line said why).
std::string statusPart(const std::optional<Attempt>& last) {
  return last && last->answered() ? fmt::format("FAIL {}, ", last->status) : std::string();
}

// The line of a document that this run could not deliver, with the outbox on (without it, the
// progress line is the whole report).
void reportNotDelivered(const SendReport& s, const Outbox* outbox, const std::string& name) {
  if (s.fate == Fate::Kept) {
    exec::say("WARN: Payload mis en attente dans {} ({}clé {}, {} en attente)\n",
              outbox->pathOf(Waiting{.name = name}), statusPart(s.last), s.key, s.queued);
  } else if (s.fate == Fate::Undelivered) {
    exec::say("WARN: Payload non remis ({}clé {}) et non gardé : aucune file d'attente\n",
              statusPart(s.last), s.key);
  }
}

}  // namespace

exec::Result<std::string> tokenSource(const config::Auth& auth) {
  TokenChoice choice = chooseToken(auth, /*quiet=*/true);
  if (choice.token) return exec::Result<std::string>::success(choice.source);
  if (!choice.fileError.empty()) {
    return exec::Result<std::string>::failure("backend.auth.token_file : " + choice.fileError);
  }
  return exec::Result<std::string>::success("token de test de la compilation");
}

Attempt postPayload(const std::string& url, const std::string& token, const std::string& body,
                    const std::string& idempotencyKey, std::chrono::milliseconds timeout,
                    const net::Transport& transport) {
  Attempt a;
  if (!fitsInHeader(token)) {
    a.failure = {.kind = exec::ErrorKind::Invalid,
                 .errnum = 0,
                 .text = fmt::format("POST \"{}\": invalid Authorization header value (API_TOKEN "
                                     "holds a control character)",
                                     net::redactURL(url))};
    return a;
  }
  auto answer = net::httpExchange({
      .method = "POST",
      .url = url,
      // No "Expect: 100-continue": the body goes at once, as with any plain client. The key
      // lets the backend drop a document it already has (a resend after a lost answer).
      .headers = {"Content-Type: application/json", "Authorization: Bearer " + token,
                  "Idempotency-Key: " + idempotencyKey, "Expect:"},
      .body = &body,
      .timeout = timeout,
      .readBody = false,
      .transport = transport,
  });
  if (!answer) {
    a.failure = std::move(answer).fault();
    return a;
  }
  a.status = answer->status;
  if (!answer->retryAfter.empty()) {
    a.retryAfter = net::retryAfterDelay(answer->retryAfter, std::time(nullptr));
  }
  return a;
}

exec::Result<SendDocument> senderFor(const config::Backend& backend,
                                     const exec::Context& deadline) {
  auto token = bearerToken(backend.auth);
  if (!token) return exec::Result<SendDocument>::failure(token.error());
  return exec::Result<SendDocument>::success(
      [token = std::move(token).value(), policy = retryPolicy(backend.http), &backend, &deadline](
          const std::string& doc, const std::string& key, bool bounded) {
        return noteDelivery(key, sendWithRetries(
                                     [&](std::chrono::milliseconds timeout) {
                                       return postPayload(backend.url, token, doc, key, timeout,
                                                          config::transportOf(backend.http));
                                     },
                                     policy, deadline, bounded));
      });
}

SendReport submitPayload(const std::string& body, const config::Backend& backend,
                         const std::string& payloadDir, const exec::Context& deadline,
                         bool printDocument) {
  if (exec::dryRun) {
    exec::say("DRY RUN: Payload non envoyé.\n");
    // The document's texts are escaped already; its own line ends stay.
    if (printDocument) exec::say("{}\n", exec::TextBlock{body});
    return {};
  }
  SendReport s{.fate = Fate::Undelivered, .key = newIdempotencyKey()};
  auto send = senderFor(backend, deadline);
  // Whatever the outbox does, the document goes the one way below: kept when it can be, sent
  // after what waited before it.
  std::optional<Outbox> outbox;
  OwnDocument own{.key = s.key, .name = {}, .body = &body};
  if (backend.outbox.enabled) {
    if (auto opened = Outbox::open(payloadDir); opened) {
      outbox = std::move(opened).value();
      s.outbox = outbox->path();
    } else {
      exec::say("WARN: file d'attente inutilisable : {}\n", opened.error());
    }
  }
  if (outbox) {
    if (auto kept = outbox->add(body, s.key); kept) {
      own.name = kept->name;
      s.fate = Fate::Kept;
    } else {
      exec::say("WARN: impossible de mettre le payload en attente : {}\n", kept.error());
    }
  }
  if (!send) {
    // The file went away since stage 1: no send; the document waits when the outbox took it.
    exec::printProgress(6, 6, "Envoi HTTP", "ERROR");
    exec::say("Erreur: {}\n", send.error());
  } else {
    if (!own.name.empty()) {
      boundOutbox(*outbox, outboxLimits(backend.outbox), std::time(nullptr), own.name);
    }
    const RoundOutcome r = sendRound(outbox ? &*outbox : nullptr, send.value(), &own);
    reportProgress(r);
    s.fate = r.own;
    s.last = r.ownLast;
  }
  if (outbox) s.queued = outbox->list(/*report=*/false).size();
  if (backend.outbox.enabled) reportNotDelivered(s, outbox ? &*outbox : nullptr, own.name);
  return s;
}

}  // namespace deliver
