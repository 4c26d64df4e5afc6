#include "net/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "exec/text.h"

namespace net {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL; nothing when it has none.
std::optional<std::string> part(const Url& u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace

exec::Status checkSendableURL(const std::string& url) {
  Url u(curl_url());
  if (!u) return exec::Status::failure("out of memory");
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return exec::Status::failure("blank or control character");
  }
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return exec::Status::failure(curl_url_strerror(uc));
  }
  const std::string scheme = exec::lowerASCII(part(u, CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return exec::Status::failure(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  // libcurl reads "http:///path" as the host "path".
  const std::size_t authority = url.find("://");
  const auto host = part(u, CURLUPART_HOST);
  if (!host || host->empty() || authority == std::string::npos ||
      url.compare(authority + 3, 1, "/") == 0) {
    return exec::Status::failure("no host");
  }
  if (part(u, CURLUPART_PORT) == "0") return exec::Status::failure("port 0");
  return exec::okStatus();
}

bool sameOrigin(const std::string& url, const std::string& origin) {
  Url a(curl_url()), b(curl_url());
  if (!a || !b || curl_url_set(a.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(b.get(), CURLUPART_URL, origin.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  for (CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    const auto x = part(a, which, CURLU_DEFAULT_PORT);
    const auto y = part(b, which, CURLU_DEFAULT_PORT);
    if (!x || !y || exec::lowerASCII(*x) != exec::lowerASCII(*y)) return false;
  }
  return true;
}

std::string maskUserInfo(std::string_view url) {
  const std::size_t slashes = url.find("//");
  // Without "//" (a proxy written "user:password@host:port") the user part starts the text.
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace net
