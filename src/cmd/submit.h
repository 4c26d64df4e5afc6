#pragma once
#include <chrono>
#include <string>

#include "cmd/delivery.h"
#include "config/config.h"
#include "exec/context.h"

namespace cmd {

enum class SendOutcome { NotSent, Accepted, Refused };

// Stage 6 before the copy: under dry run prints the document (unless `printDocument` is off; no
// token lookup, no request, the outbox untouched); otherwise, with backend.outbox enabled, first
// sends the documents waiting there, then POSTs this one to backend.url with the bearer token and
// the retries of backend.http (waits bounded by `deadline`), prints the "Envoi HTTP" progress line
// with the final outcome, then "Erreur: <cause>" when no answer came, and keeps the document in
// the outbox when it was not delivered. Gives Refused for a document not delivered (kept or not),
// NotSent under dry run. Never fails the run.
SendOutcome submitPayload(const std::string& body, const exec::Context& deadline,
                          bool printDocument = true);
// The same with the backend section and payload.dir given.
SendOutcome submitPayload(const std::string& body, const config::Backend& backend,
                          const std::string& payloadDir, const exec::Context& deadline,
                          bool printDocument);

// Where a send would take its bearer token from ("API_TOKEN", a file's path, or the build's test
// token), looked up without a line printed; fails when backend.auth.token_file is the source and
// cannot be used (a machine set up with one never posts the test token).
exec::Result<std::string> tokenSource(const config::Auth& auth);

// One POST of `body` under its idempotency key, `timeout` for the whole exchange, the answer's
// body left unread: its status and Retry-After, or why no answer came (a bad URL, a token unfit
// for a header, a network, TLS or time-out error, an interruption).
Attempt postPayload(const std::string& url, const std::string& token, const std::string& body,
                    const std::string& idempotencyKey, std::chrono::milliseconds timeout);

}  // namespace cmd
