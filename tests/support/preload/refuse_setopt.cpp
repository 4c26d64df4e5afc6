// Preloaded into the client (LD_PRELOAD) in front of libcurl: curl_easy_setopt refuses the one
// option whose number BENCH_REFUSE_CURLOPT holds, as an older or differently built libcurl
// would, and hands every other option to libcurl unchanged.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>

#undef curl_easy_setopt  // the header's three-argument macro; this is the function itself

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  const char* refused = std::getenv("BENCH_REFUSE_CURLOPT");
  if (refused != nullptr && std::atol(refused) == option) return CURLE_UNKNOWN_OPTION;
  std::va_list args;
#ifdef __clang__
// libcurl's own declaration puts an enum before the "...": it is passed as the int it is.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(args, option);
#ifdef __clang__
#pragma clang diagnostic pop
#endif
  CURLcode rc;
  // The option's number tells the type of its one argument.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}
