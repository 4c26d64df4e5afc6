#pragma once
// The backend's TLS and proxy settings as the HTTP client takes them. net's type is only named
// here, so that the folders that read the configuration need not reach net; callers include
// net/http_client.h.
#include "config/config.h"

namespace net {
struct Transport;
}  // namespace net

namespace config {

net::Transport transportOf(const Http& http);

}  // namespace config
