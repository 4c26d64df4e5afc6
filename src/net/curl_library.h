#pragma once
// libcurl, loaded when it is first needed instead of when the program starts: mapping and binding
// its forty-odd libraries costs more than the rest of the program's start, a run that sends
// nothing (-dry-run, -version, a configuration error) never needs it, and the driver can have it
// loaded while a tool runs, when the client only waits.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK  // calls go through the table below, not the checking macros
#endif
#include <curl/curl.h>

#include <string>

namespace net {

// The library's file name (its ABI version): the one the build's headers describe.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_getdate) getdate;
};

// The loaded and initialised library; the first call loads it, later ones return the same table.
// nullptr when it cannot be loaded, `error` (when given) then says why.
const CurlApi* curlApi(std::string* error = nullptr);

}  // namespace net
