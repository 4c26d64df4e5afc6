#pragma once
// The Retry-After header of an answer (429, 503): how long the server asks the client to wait.
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace net {

// The wait a Retry-After value asks for at `now`: a number of seconds, or an HTTP date (a date
// already past asks for none). Nothing for an empty or malformed value.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::time_t now);

}  // namespace net
