#pragma once
// The backend's TLS and proxy settings as the HTTP client takes them.
#include "config/config.h"
#include "net/http_client.h"

namespace config {

inline net::Transport transportOf(const Http& http) {
  return {.caFile = http.ca_file,
          .clientCert = http.client_cert,
          .clientKey = http.client_key,
          .proxy = http.proxy};
}

}  // namespace config
