#pragma once
// The one HTTP exchange the program makes at a time (remote configuration, payload POST), on
// libcurl.
#include <chrono>
#include <string>
#include <vector>

#include "exec/result.h"

namespace net {

// The backend's TLS and proxy settings, the same for every exchange with it. Empty members keep
// libcurl's defaults: the system's CA store, no client certificate, the environment's proxy.
struct Transport {
  std::string caFile;      // PEM CA certificates that replace the system store
  std::string clientCert;  // PEM certificate (and its chain) shown to the backend, with clientKey
  std::string clientKey;   // its PEM private key, unencrypted, readable by its owner alone
  std::string proxy;       // "scheme://[user:password@]host:port"; the environment's is then unused
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;   // "Name: value", added to the client's defaults
  const std::string* body = nullptr;  // POST body, sent byte for byte
  std::chrono::milliseconds timeout{0};
  bool readBody = false;  // false: the exchange ends at the final answer's headers
  Transport transport = {};
};

struct HttpAnswer {
  long status = 0;
  std::string body;        // the final answer's body when readBody was set
  std::string retryAfter;  // the final answer's Retry-After value, empty when it has none
};

// Performs one exchange: 307/308 redirects followed, and 301/302/303 too for a GET (at most 10;
// a POST answered by 301-303 takes that answer as final, since following it would drop the
// body), any other status final; certificates verified, http and https only; the time-out covers
// the whole exchange. The transport's files are read under the checks of readTlsFiles at each
// exchange and handed to libcurl as bytes (nothing is opened again by name); its proxy, or else
// the environment's (http_proxy, https_proxy, no_proxy), carries the exchange; the request's
// headers (the token) never go to a proxy, only through its tunnel. Fails with
// "<METHOD> \"<url>\": <cause>" when no final answer arrived, when a body to read exceeds 1 MiB,
// when a transport file cannot be used or libcurl refuses one of the options (the cause names
// it), or at once when the process has been interrupted. The error's kind tells them apart:
// Invalid when no request could be made (a bad URL, an unsupported scheme, a refused option, an
// unusable transport file), Interrupted, NoAnswer (name resolution, connection, TLS, reset,
// time-out, an oversized body).
exec::Result<HttpAnswer> httpExchange(const HttpRequest& request);

// The proxy is empty or an http, https, socks4, socks4a, socks5 or socks5h URL written with its
// scheme (libcurl would take "host:port" for http). The error hides the password.
[[nodiscard]] exec::Status checkProxy(const std::string& proxy);

// `url` with any password replaced by "xxxxx", for messages; when it does not parse, everything
// between "//" and "@" is (maskUserInfo).
std::string redactURL(const std::string& url);

}  // namespace net
