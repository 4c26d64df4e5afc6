#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "bench_version.h"
#include "exec/context.h"
#include "exec/text.h"
#include "net/tls_files.h"
#include "net/url.h"

namespace net {
namespace {

constexpr long kMaxRedirects = 10;
// A body read into memory is a configuration document (a few KiB): far smaller than this. A
// server that streams on and on must not fill the memory before the time-out, and a huge document
// must not reach the YAML decoder, whose trees take thousands of times their text's size.
constexpr std::size_t kMaxBodyBytes = 1u << 20;
constexpr const char* kProtocols = "http,https";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl's process-wide set-up, made at the first exchange rather than at start-up: a run that
// sends nothing never pays for its TLS library's initialisation.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

// The first option libcurl refused: an option it does not take would silently lift the rule it
// carries (protocols, redirects, time-out, certificate checks), so the exchange is not made.
struct OptionCheck {
  std::string refused;
  void operator()(CURLcode rc, const char* name) {
    if (rc != CURLE_OK && refused.empty()) {
      refused = fmt::format("libcurl refused {} ({})", name, curl_easy_strerror(rc));
    }
  }
};
// curl_easy_setopt with its argument checked at compile time against the type its option's
// number calls for: libcurl's own checks work in C alone, and a variadic call that passes an
// int for a long, or a number for a pointer, compiles silently and misreads the value.
template <CURLoption kOption, typename T>
CURLcode setOption(CURL* c, T value) {
  if constexpr (kOption < CURLOPTTYPE_OBJECTPOINT) {
    static_assert(std::is_same_v<T, long>, "a long option takes a long");
  } else if constexpr (kOption < CURLOPTTYPE_FUNCTIONPOINT) {
    static_assert(std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>,
                  "a pointer option takes an object pointer");
  } else if constexpr (kOption < CURLOPTTYPE_OFF_T) {
    static_assert(std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>,
                  "a function option takes a function pointer");
  } else if constexpr (kOption < CURLOPTTYPE_BLOB) {
    static_assert(std::is_same_v<T, curl_off_t>, "an off_t option takes a curl_off_t");
  } else {
    static_assert(std::is_same_v<T, curl_blob*>, "a blob option takes a curl_blob pointer");
  }
  return curl_easy_setopt(c, kOption, value);
}
// A macro only to name the option in the message.
#define BENCH_SETOPT(check, handle, option, value) \
  (check)(setOption<option>((handle), (value)), #option)

// A POST follows only the redirects that keep its method and body: libcurl turns a POST answered
// by 301, 302 or 303 into a GET without body, which the backend would never see as a submission.
bool isFollowedRedirect(long status, bool post) {
  if (status == 307 || status == 308) return true;
  return !post && (status == 301 || status == 302 || status == 303);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Tracks the answers as their headers arrive, to end the exchange at the final one: libcurl
// would also follow a 300 or 305 that carries a Location, which a standard client does not.
struct Exchange {
  bool readBody = false;
  bool post = false;
  long current = 0;
  bool hasLocation = false;
  std::string retryAfter;
  long final = 0;
  bool stoppedAtHeaders = false;
  bool bodyTooLarge = false;
  std::string body;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    long code = 0;
    for (std::size_t i = sp == std::string_view::npos ? len : sp + 1;
         i < len && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      code = code * 10 + (line[i] - '0');
    }
    x->current = code;
    x->hasLocation = false;
    x->retryAfter.clear();
    return len;
  }
  if (startsWithNoCase(line, "retry-after:")) {
    x->retryAfter = exec::trimBlank(line.substr(12));
    return len;
  }
  if (startsWithNoCase(line, "location:")) {
    x->hasLocation = !exec::trimBlank(line.substr(9)).empty();
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  // End of one answer's headers.
  if (x->final != 0 || (x->current >= 100 && x->current < 200)) return len;
  if (isFollowedRedirect(x->current, x->post) && x->hasLocation) return len;
  x->final = x->current;
  if (!x->readBody || (x->current >= 300 && x->current < 400 && x->hasLocation)) {
    x->stoppedAtHeaders = true;
    return 0;  // ends the transfer: libcurl reports a write error, the answer is kept
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // Bodies of the redirects on the way are not the answer.
  if (x->final != 0 && x->readBody) {
    if (size * count > kMaxBodyBytes - x->body.size()) {
      x->bodyTooLarge = true;
      return 0;  // ends the transfer
    }
    x->body.append(data, size * count);
  }
  return size * count;
}

int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return exec::interruptSignal() != 0 ? 1 : 0;
}

// The scheme of `url` as libcurl parses it (`flags` of curl_url_set), or why it does not parse.
exec::Result<std::string> schemeOf(const std::string& url, unsigned int flags) {
  using R = exec::Result<std::string>;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return R::failure("out of memory");
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags); uc != CURLUE_OK) {
    return R::failure(fmt::format("invalid URL: {}", curl_url_strerror(uc)));
  }
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) s = scheme;
  curl_free(scheme);
  return R::success(std::move(s));
}

// Only absolute http and https URLs: libcurl would otherwise guess a scheme for "host/path".
exec::Status checkURL(const std::string& url) {
  auto scheme = schemeOf(url, 0);
  if (!scheme) return exec::Status::failure(scheme.error());
  if (const std::string& s = scheme.value(); s != "http" && s != "https") {
    return exec::Status::failure(fmt::format("unsupported protocol scheme \"{}\"", s));
  }
  return exec::okStatus();
}

// The transport's files as bytes (libcurl copies them) and its proxy. A CA file replaces the
// whole store: the bundle and the directory of libcurl's build are both dropped.
void setTransport(OptionCheck& check, CURL* c, const Transport& t, const TlsFiles& files) {
  auto blobOf = [](const std::string& pem) {
    return curl_blob{
        .data = const_cast<char*>(pem.data()), .len = pem.size(), .flags = CURL_BLOB_COPY};
  };
  if (!t.caFile.empty()) {
    curl_blob ca = blobOf(files.ca);
    BENCH_SETOPT(check, c, CURLOPT_CAINFO_BLOB, &ca);
    BENCH_SETOPT(check, c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    BENCH_SETOPT(check, c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!t.clientCert.empty()) {
    curl_blob cert = blobOf(files.cert), key = blobOf(files.key);
    BENCH_SETOPT(check, c, CURLOPT_SSLCERT_BLOB, &cert);
    BENCH_SETOPT(check, c, CURLOPT_SSLCERTTYPE, "PEM");
    BENCH_SETOPT(check, c, CURLOPT_SSLKEY_BLOB, &key);
    BENCH_SETOPT(check, c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!t.proxy.empty()) {
    BENCH_SETOPT(check, c, CURLOPT_PROXY, t.proxy.c_str());
    // The configured proxy carries every exchange with the backend: no_proxy of the environment
    // does not send it around.
    BENCH_SETOPT(check, c, CURLOPT_NOPROXY, "");
  }
}

// Every option of the exchange, each checked: the first one libcurl refuses is returned.
std::string setOptions(CURL* c, const HttpRequest& request, const TlsFiles& files, Exchange& x,
                       char* errbuf, curl_slist* headers) {
  OptionCheck check;
  BENCH_SETOPT(check, c, CURLOPT_URL, request.url.c_str());
  BENCH_SETOPT(check, c, CURLOPT_NOSIGNAL, 1L);
  BENCH_SETOPT(check, c, CURLOPT_ERRORBUFFER, errbuf);
  BENCH_SETOPT(check, c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  BENCH_SETOPT(check, c, CURLOPT_FOLLOWLOCATION, 1L);
  BENCH_SETOPT(check, c, CURLOPT_MAXREDIRS, kMaxRedirects);
  BENCH_SETOPT(check, c, CURLOPT_PROTOCOLS_STR, kProtocols);
  BENCH_SETOPT(check, c, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  // libcurl's defaults, set all the same so that a build that changed them cannot go unseen.
  BENCH_SETOPT(check, c, CURLOPT_SSL_VERIFYPEER, 1L);
  BENCH_SETOPT(check, c, CURLOPT_SSL_VERIFYHOST, 2L);
  BENCH_SETOPT(check, c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  BENCH_SETOPT(check, c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  BENCH_SETOPT(check, c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The request's headers (the bearer token) go to the backend alone, never in the CONNECT
  // request that opens a proxy's tunnel, which travels in clear.
  BENCH_SETOPT(check, c, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  setTransport(check, c, request.transport, files);
  // The backend's logs tell the client and its version from other traffic.
  BENCH_SETOPT(check, c, CURLOPT_USERAGENT, "bench-client/" BENCH_VERSION);
  // The callbacks end the exchange at the final answer and cap the body kept.
  BENCH_SETOPT(check, c, CURLOPT_HEADERFUNCTION, onHeader);
  BENCH_SETOPT(check, c, CURLOPT_HEADERDATA, &x);
  BENCH_SETOPT(check, c, CURLOPT_WRITEFUNCTION, onBody);
  BENCH_SETOPT(check, c, CURLOPT_WRITEDATA, &x);
  BENCH_SETOPT(check, c, CURLOPT_NOPROGRESS, 0L);
  BENCH_SETOPT(check, c, CURLOPT_XFERINFOFUNCTION, onProgress);
  if (headers != nullptr) BENCH_SETOPT(check, c, CURLOPT_HTTPHEADER, headers);
  if (x.post) {
    static const std::string kEmpty;
    const std::string& body = request.body ? *request.body : kEmpty;
    BENCH_SETOPT(check, c, CURLOPT_POST, 1L);
    BENCH_SETOPT(check, c, CURLOPT_POSTFIELDS, body.data());
    BENCH_SETOPT(check, c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    BENCH_SETOPT(check, c, CURLOPT_HTTPGET, 1L);
  }
  return check.refused;
}

}  // namespace

exec::Status checkProxy(const std::string& proxy) {
  if (proxy.empty()) return exec::okStatus();
  constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                           "socks4a", "socks5", "socks5h"};
  // libcurl's parser would guess a scheme only when asked to: "host:port" does not parse.
  auto scheme = schemeOf(proxy, CURLU_NON_SUPPORT_SCHEME);
  for (std::string_view known : kSchemes) {
    if (scheme && scheme.value() == known) return exec::okStatus();
  }
  return exec::Status::failure(fmt::format(
      "backend.http.proxy : \"{}\" : une URL http://, https://, socks4://, socks4a://, socks5:// "
      "ou socks5h:// est attendue (hôte:port avec son schéma)",
      redactURL(proxy)));
}

std::string redactURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return maskUserInfo(url);
  char* password = nullptr;
  bool hasPassword = curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(password);
  if (!hasPassword || curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) {
    return url;
  }
  char* out = nullptr;
  std::string redacted = url;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) == CURLUE_OK && out) redacted = out;
  curl_free(out);
  return redacted;
}

exec::Result<HttpAnswer> httpExchange(const HttpRequest& request) {
  using R = exec::Result<HttpAnswer>;
  using exec::ErrorKind;
  auto failedAs = [&](ErrorKind kind, const std::string& cause) {
    // A password in the URL stays out of messages.
    return R::failure(exec::Error{
        .kind = kind,
        .errnum = 0,
        .text = fmt::format("{} \"{}\": {}", request.method, redactURL(request.url), cause)});
  };
  auto failed = [&](const std::string& cause) { return failedAs(ErrorKind::NoAnswer, cause); };
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    return failedAs(ErrorKind::Invalid, fmt::format("libcurl: {}", curl_easy_strerror(rc)));
  }
  if (auto st = checkURL(request.url); !st) return failedAs(ErrorKind::Invalid, st.error());
  if (auto st = checkProxy(request.transport.proxy); !st) {
    return failedAs(ErrorKind::Invalid, st.error());
  }
  // Read at each exchange under the checks of stage 1: a key made readable since then is not
  // used.
  auto files = readTlsFiles(request.transport);
  if (!files) return failedAs(ErrorKind::Invalid, files.error());
  if (exec::interruptSignal() != 0) return failedAs(ErrorKind::Interrupted, "interrupted");

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return failed("cannot create an HTTP client");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return failed("out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  Exchange x;
  x.readBody = request.readBody;
  x.post = request.method == "POST";
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  if (std::string refused = setOptions(c, request, files.value(), x, errbuf, headers.get());
      !refused.empty()) {
    return failedAs(ErrorKind::Invalid, refused);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && x.stoppedAtHeaders) rc = CURLE_OK;
  if (x.bodyTooLarge) return failed(fmt::format("answer body larger than {} bytes", kMaxBodyBytes));
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && exec::interruptSignal() != 0) {
      return failedAs(ErrorKind::Interrupted, "interrupted");
    }
    return failed(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  HttpAnswer answer;
  answer.status = x.final;
  if (answer.status == 0) (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(x.body);
  answer.retryAfter = std::move(x.retryAfter);
  return R::success(std::move(answer));
}

}  // namespace net
