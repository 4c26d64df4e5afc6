#pragma once
// A real HTTP (or HTTPS) server on 127.0.0.1 for tests: records every request and answers with
// a chosen reply, or never answers.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;
  // The value of the first header named `name` (any case), or "" with `*found` false.
  std::string header(const std::string& name, bool* found = nullptr) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::map<std::string, std::string> headers;  // e.g. {"Location", url}
  bool neverAnswer = false;  // hold the connection open without answering until shutdown

  static Reply with(int status, std::string body = {}, std::string contentType = "text/plain");
  static Reply redirect(int status, std::string location);
  static Reply silent();  // never answers
};

// An HTTPS server's own certificate and key (PEM files), and the CA whose client certificates it
// requires (none: any client).
struct ServerTls {
  std::string cert;
  std::string key;
  std::string clientCA;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts at once on a free port of 127.0.0.1, answering every request with `reply`. With
  // `tls` set, speaks HTTPS with a self-signed certificate made by openssl for this server.
  explicit HttpServer(Reply reply = {}, bool tls = false);
  // Same, with a reply chosen per request.
  explicit HttpServer(Handler handler, bool tls = false);
  // HTTPS with the given files, requiring a client certificate when `tls.clientCA` is set: a
  // handshake without one, or with another, fails.
  HttpServer(Handler handler, ServerTls tls);
  ~HttpServer();  // releases held requests, stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>" (https with tls).
  std::string url(const std::string& path = "/") const;
  std::vector<RecordedRequest> requests() const;  // a copy, in arrival order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Environment entries (for ProcOptions::env) that remove every proxy variable, so that a client
// reaches the loopback server directly.
std::map<std::string, std::optional<std::string>> noProxyEnv();
// Removes the same variables from this process's environment.
void clearProxyEnv();

}  // namespace testsupport
