#pragma once
// A small HTTP proxy on 127.0.0.1 for tests: it takes CONNECT requests to 127.0.0.1, records
// each request's head (its line and headers, as received) and tunnels the bytes both ways. Any
// other request, or another target, is answered 403.
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ConnectProxy {
 public:
  ConnectProxy();   // listening at once on a free port
  ~ConnectProxy();  // closes every tunnel and joins
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", with "user:password@" when given.
  std::string url(const std::string& userInfo = {}) const;
  // The heads received, in arrival order ("CONNECT 127.0.0.1:4431 HTTP/1.1\r\nHost: ...").
  std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
