#include "net/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "exec/text.h"

namespace net {
namespace {

// Far beyond any wait the client makes; keeps the sum of digits from overflowing.
constexpr std::int64_t kMaxSeconds = 1'000'000'000;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::time_t now) {
  value = exec::trimBlank(value);
  if (allDigits(value)) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    }
    return std::chrono::seconds(seconds);
  }
  // The three date forms of HTTP (IMF-fixdate, RFC 850, asctime); libcurl reads all of them.
  // A bare number or a word it would also take is no date: an HTTP date names a weekday.
  if (value.size() < 20) return std::nullopt;
  const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  if (when <= now) return std::chrono::seconds(0);
  // A clock far from any real date (a board without one) must not overflow the difference.
  std::int64_t ahead = 0;
  if (__builtin_sub_overflow(std::int64_t{when}, std::int64_t{now}, &ahead) ||
      ahead > kMaxSeconds) {
    ahead = kMaxSeconds;
  }
  return std::chrono::seconds(ahead);
}

}  // namespace net
