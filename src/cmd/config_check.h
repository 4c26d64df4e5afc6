#pragma once
// What stage 1 checks of a configuration before a run sends anything, and -check-config.
#include <string>
#include <string_view>

#include "cmd/options.h"
#include "config/config.h"
#include "exec/result.h"

namespace cmd {

// True for a host that names this machine's loopback: 127.0.0.0/8, ::1 (written [::1] in a URL)
// and "localhost". Nothing is resolved.
bool isLoopbackHost(std::string_view host);
// The host of an "http://" URL (in clear: the token travels unencrypted), empty for any other
// scheme or a URL without a host.
std::string clearTextHost(std::string_view url);

// For a run or a mode that would send: fails, with the text of the FATAL line, when backend.url
// is empty (naming `fileToWrite`, where the operator sets it) or when backend.auth.token_file is
// the token's source and cannot be used, or when the CA, client certificate, key or proxy of
// backend.http cannot be (net::checkTransport). Prints a WARN line for an http:// URL to a host
// that is not loopback.
[[nodiscard]] exec::Status checkSendSettings(const config::Backend& backend,
                                             const std::string& fileToWrite);

// -check-config: loads and merges the configuration as a run would, prints each effective value
// with the document and line it comes from (URL passwords and the token hidden), then reports
// unknown keys, range and kind errors and the send checks as errors. Gives the exit status: 0
// for a configuration a run would accept without a word, 1 otherwise. Nothing is collected,
// benchmarked or sent.
int checkConfig(const Options& opts);

}  // namespace cmd
