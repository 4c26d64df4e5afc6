#pragma once
#include <string>

#include "exec/result.h"

namespace cmd {

enum class SendOutcome { NotSent, Accepted, Refused };

// Stage 6 before the copy: under dry run prints the document (unless `printDocument` is off; no
// token lookup, no request); otherwise POSTs it to backend.url with the bearer token and prints the
// "Envoi HTTP" progress line, then "Erreur: <cause>" when no answer came. Gives Refused for a send
// that got no 2xx answer (no answer at all included), NotSent under dry run. Never fails the run.
SendOutcome submitPayload(const std::string& body, bool printDocument = true);
// The same with backend.url given.
SendOutcome submitPayload(const std::string& body, const std::string& url, bool printDocument);

// Gives the status code of the backend's answer to one POST of `body` (15 s for the whole
// exchange, no retry, the answer's body left unread), or the cause when no answer came: a bad
// URL, a token unfit for a header, a network, TLS or time-out error.
exec::Result<long> postPayload(const std::string& url, const std::string& token,
                               const std::string& body);

}  // namespace cmd
