/*
 * Binds libcurl's functions at run time into one table that callers reach through curlApi. The
 * first call of curlApi or loadHttpLibrary does the loading, and its outcome, a table or an error
 * text, is kept for the process: a failed load is not tried again.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "net/http_client.h"

namespace net {
namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

// F is deduced from the table's member, so the cast takes the type libcurl's header declares.
// `error` keeps the first missing symbol only.
template <typename F>
bool bind(void* handle, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  if (fn == nullptr && error.empty()) error = std::string(kCurlLibrary) + ": no symbol " + name;
  return fn != nullptr;
}

Loaded load() {
  Loaded l;
  // Kept for the life of the process: the handles made from it outlive any one exchange.
  void* h = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    l.error = why ? why : std::string(kCurlLibrary) + ": cannot be loaded";
    return l;
  }
  CurlApi& a = l.api;
  bool ok = bind(h, "curl_global_init", a.global_init, l.error);
  // With bind left of `&& ok`, a missing symbol does not stop the later lookups.
  ok = bind(h, "curl_easy_init", a.easy_init, l.error) && ok;
  ok = bind(h, "curl_easy_cleanup", a.easy_cleanup, l.error) && ok;
  ok = bind(h, "curl_easy_setopt", a.easy_setopt, l.error) && ok;
  ok = bind(h, "curl_easy_perform", a.easy_perform, l.error) && ok;
  ok = bind(h, "curl_easy_getinfo", a.easy_getinfo, l.error) && ok;
  ok = bind(h, "curl_easy_strerror", a.easy_strerror, l.error) && ok;
  ok = bind(h, "curl_slist_append", a.slist_append, l.error) && ok;
  ok = bind(h, "curl_slist_free_all", a.slist_free_all, l.error) && ok;
  ok = bind(h, "curl_url", a.url, l.error) && ok;
  ok = bind(h, "curl_url_cleanup", a.url_cleanup, l.error) && ok;
  ok = bind(h, "curl_url_set", a.url_set, l.error) && ok;
  ok = bind(h, "curl_url_get", a.url_get, l.error) && ok;
  ok = bind(h, "curl_url_strerror", a.url_strerror, l.error) && ok;
  ok = bind(h, "curl_free", a.free, l.error) && ok;
  ok = bind(h, "curl_getdate", a.getdate, l.error) && ok;
  // Global initialisation needs a complete table: a null entry must not be called, and
  // easy_strerror words its failure.
  if (!ok) return l;
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.error = std::string(kCurlLibrary) + ": " + a.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded l;
  // Threads arriving during the load wait here, so none sees a half-filled table.
  std::call_once(once, [] { l = load(); });
  return l;
}

}  // namespace

const CurlApi* curlApi(std::string* error) {
  const Loaded& l = loaded();
  // On success `error` is left untouched.
  if (!l.ok && error != nullptr) *error = l.error;
  return l.ok ? &l.api : nullptr;
}

void loadHttpLibrary() { (void)loaded(); }

}  // namespace net
