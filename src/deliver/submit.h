#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "config/config.h"
#include "deliver/delivery.h"
#include "deliver/round.h"
#include "exec/context.h"
#include "exec/result.h"
#include "net/http_client.h"

namespace deliver {

// Dropped: refused for good by the backend and removed from the outbox (the caller says so once
// the copy is saved).
enum class SendOutcome { NotSent, Accepted, Refused, Dropped };

// Stage 6 after the copy: under dry run prints the document (unless `printDocument` is off; no
// token lookup, no request, the outbox untouched). Otherwise, with backend.outbox enabled, the
// document is first written to the outbox (fsynced), then the outbox is sent oldest first, this
// document last, in one round with one retry budget (waits bounded by `deadline`); a 2xx or a
// final refusal removes it (Dropped), anything else leaves it waiting. Without the outbox, one
// document with its retries. Prints the "Envoi HTTP" progress line and "Erreur: <cause>" when no
// answer came. Gives Refused for a document not delivered, NotSent under dry run. Never fails the
// run.
SendOutcome submitPayload(const std::string& body, const config::Backend& backend,
                          const std::string& payloadDir, const exec::Context& deadline,
                          bool printDocument);

// The sender of a run: the bearer token looked up once, the retries of backend.http, waits
// bounded by `deadline` (both must outlive it). Fails when backend.auth.token_file is the token's
// source and cannot be used.
exec::Result<SendDocument> senderFor(const config::Backend& backend, const exec::Context& deadline);
// "FAIL 503", or why no answer came.
std::string outcomeText(const std::optional<Attempt>& a);

// -send-queued: one round over the outbox of `payloadDir` (not created when missing), with the
// token and retries of a run; under dry run, only counts. Gives how many documents still wait
// (1 when the outbox cannot be read).
std::size_t sendQueued(const config::Backend& backend, const std::string& payloadDir,
                       const exec::Context& deadline);

// -list-queued: one line per waiting document ("<collected_at> <key> <bytes> <file>"), or under
// `json` a JSON array of {"collected_at", "key", "bytes", "file"} on `jsonOut`. Gives how many
// wait (1 when the outbox cannot be read).
std::size_t listQueued(const std::string& payloadDir, bool json, std::string& jsonOut);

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
