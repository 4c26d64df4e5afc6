#pragma once
// What a configuration's URL must be before a send can use it, and how one is shown.
#include <string>
#include <string_view>

#include "exec/result.h"

namespace net {

// Fails, with the reason, for a URL no request could use: one libcurl's parser refuses (a bad
// scheme, a port outside 0-65535, a blank or control byte), a scheme other than http or https,
// no host, or port 0. Nothing is resolved or sent.
[[nodiscard]] exec::Status checkSendableURL(const std::string& url);

// True when both URLs parse and share scheme, host and port (the scheme's default port when none
// is written): a request to `url` goes to the server `origin` names.
bool sameOrigin(const std::string& url, const std::string& origin);

// `url` with everything between "//" (the start of a text without one) and the last "@" replaced
// by "xxxxx": for a URL the parser refuses, whose password cannot be found otherwise. Unchanged
// without an "@".
std::string maskUserInfo(std::string_view url);

}  // namespace net
