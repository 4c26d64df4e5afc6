#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "deliver/delivery.h"
#include "deliver/round.h"
#include "exec/context.h"
#include "exec/result.h"
#include "net/http_client.h"
#include "payload/field.h"

namespace deliver {

// What a run's send did with its document, and the outbox after it.
struct SendReport {
  Fate fate = Fate::NotSent;
  std::string key;              // the document's idempotency key (empty under dry run)
  std::optional<Attempt> last;  // its final attempt, when it was attempted
  std::string outbox;           // the outbox's path, empty when there is none
  std::size_t queued = 0;       // documents waiting there after the round
};

// Stage 6 before the copy: under dry run prints the document (unless `printDocument` is off; no
// token lookup, no request, the outbox untouched). Otherwise, with backend.outbox enabled, the
// document is first written to the outbox (fsynced); then one round sends what waited there and
// this document last (from memory when the outbox could not keep it), with one retry budget
// (waits bounded by `deadline`). Prints the "Envoi HTTP" progress line, "Erreur: <cause>" when
// no answer came, and a WARN naming the status and key of a document not delivered. Never fails
// the run.
SendReport submitPayload(const std::string& body, const config::Backend& backend,
                         const std::string& payloadDir, const exec::Context& deadline,
                         bool printDocument);

// The sender of a run: the bearer token looked up once, the retries of backend.http, waits
// bounded by `deadline` (both must outlive it). Fails when backend.auth.token_file is the token's
// source and cannot be used.
exec::Result<SendDocument> senderFor(const config::Backend& backend, const exec::Context& deadline);

// What -send-queued did.
struct QueueReport {
  std::string outbox;     // the outbox read (its path even when it is missing)
  bool unusable = false;  // it could not be read (a WARN said why)
  RoundOutcome round;
  std::size_t queued = 0;  // documents waiting after the round
};

// -send-queued: one round over the outbox of `payloadDir` (not created when missing), with the
// token and retries of a run; under dry run, only counts.
QueueReport sendQueued(const config::Backend& backend, const std::string& payloadDir,
                       const exec::Context& deadline);

// What -list-queued shows of one waiting document.
struct ListedDocument {
  std::string collected_at;
  std::string queued_at;
  std::string key;
  std::int64_t bytes = 0;
  std::string file;
  static constexpr auto fields() {
    using T = ListedDocument;
    return std::tuple{payload::Field{"collected_at", &T::collected_at},
                      payload::Field{"queued_at", &T::queued_at}, payload::Field{"key", &T::key},
                      payload::Field{"bytes", &T::bytes}, payload::Field{"file", &T::file}};
  }
};

// The outbox as -list-queued shows it, oldest first.
struct QueueListing {
  std::string outbox;
  std::vector<ListedDocument> documents;
  bool unusable = false;  // the outbox could not be read (a WARN said why)
  static constexpr auto fields() {
    return std::tuple{payload::Field{"outbox", &QueueListing::outbox},
                      payload::Field{"documents", &QueueListing::documents}};
  }
};

// -list-queued: what the outbox of `payloadDir` holds, without changing anything (nothing created,
// no mode tightened, nothing removed). Files that fail the checks are left out with a WARN.
QueueListing listQueued(const std::string& payloadDir);

// Where a send would take its bearer token from ("API_TOKEN", a file's path, or the build's test
// token), looked up without a line printed; fails when backend.auth.token_file is the source and
// cannot be used (a machine set up with one never posts the test token).
exec::Result<std::string> tokenSource(const config::Auth& auth);

// One POST of `body` under its idempotency key, `timeout` for the whole exchange, the answer's
// body left unread: its status and Retry-After, or why no answer came (a bad URL, a token unfit
// for a header, a network, TLS or time-out error, an interruption), through `transport` (the CA,
// client certificate and proxy of backend.http).
Attempt postPayload(const std::string& url, const std::string& token, const std::string& body,
                    const std::string& idempotencyKey, std::chrono::milliseconds timeout,
                    const net::Transport& transport = {});

}  // namespace deliver
