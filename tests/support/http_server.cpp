#include "support/http_server.h"

#include <httplib.h>
#include <stdlib.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/helpers.h"

namespace testsupport {

std::string RecordedRequest::header(const std::string& name, bool* found) const {
  for (const auto& [k, v] : headers) {
    // Header names are compared without regard to case, and the first match is returned. `found`
    // tells a missing header from one with an empty value.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

Reply Reply::with(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers["Location"] = std::move(location);
  return r;
}

Reply Reply::silent() {
  Reply r;
  r.neverAnswer = true;
  return r;
}

struct HttpServer::Impl {
  // Declared before the server, so it is destroyed after it and the key files outlast their user.
  TempDir certDir;  // key and certificate of an HTTPS server
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  ServerTls files;  // given files; empty: a self-signed certificate made here
  Handler handler;

  mutable std::mutex mu;
  std::condition_variable released;
  bool stopping = false;
  std::vector<RecordedRequest> requests;

  void start() {
    if (tls && !files.cert.empty()) {
      // A null client CA means that no client certificate is asked for.
      server = std::make_unique<httplib::SSLServer>(
          files.cert.c_str(), files.key.c_str(),
          files.clientCA.empty() ? nullptr : files.clientCA.c_str());
      if (!static_cast<httplib::SSLServer*>(server.get())->is_valid()) {
        throw std::runtime_error("cannot load the server's certificate, key or client CA");
      }
    } else if (tls) {
      const std::string key = certDir / "key.pem", cert = certDir / "cert.pem";
      // The address is given as a subjectAltName because clients check an IP in the URL against
      // that field. -nodes leaves the key unencrypted, so loading it needs no passphrase.
      ProcResult made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1"});
      if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
      server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    // The pattern matches every path, and the library also sends HEAD requests to the Get handler.
    server->Get(".*", serve);
    server->Post(".*", serve);
    server->Put(".*", serve);
    server->Delete(".*", serve);
    server->Patch(".*", serve);
    server->Options(".*", serve);
    // Binding happens before the thread starts, so the port is known and a failure can be thrown
    // to the caller.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    // Waits up to about one second (500 times 2 ms) for the listening loop, so that a server
    // destroyed at once is normally running when stop() is called.
    for (int i = 0; i < 500 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{.method = req.method, .path = req.path, .headers = {}, .body = req.body};
    for (const auto& [k, v] : req.headers) {
      // httplib adds these for its own bookkeeping; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace(k, v);
    }
    {
      // Recorded before the handler runs, so a request that never gets an answer is still listed.
      // The lock ends here: the handler runs without it and may be called by several workers at
      // once, so state it shares needs its own protection.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    Reply reply = handler(rec);
    if (reply.neverAnswer) {
      std::unique_lock lock(mu);
      released.wait(lock, [this] { return stopping; });
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType.c_str());
  }
};

HttpServer::HttpServer(Reply reply, bool tls)
    : HttpServer(Handler([reply](const RecordedRequest&) { return reply; }), tls) {}

HttpServer::HttpServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  impl_->handler = std::move(handler);
  impl_->start();
}

HttpServer::HttpServer(Handler handler, ServerTls tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = true;
  impl_->files = std::move(tls);
  impl_->handler = std::move(handler);
  impl_->start();
}

HttpServer::~HttpServer() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing it
    // and going to sleep. Waiting workers must be released before the join, since the listening
    // thread ends only after its workers do.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
// Environment names are case-sensitive and programs differ in which spelling they read, so both
// are listed.
const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
}  // namespace

std::map<std::string, std::optional<std::string>> noProxyEnv() {
  std::map<std::string, std::optional<std::string>> env;
  // An empty optional makes runProcess() remove the variable from the child's environment; this
  // process keeps its own.
  for (const char* v : kProxyVars) env[v] = std::nullopt;
  return env;
}

void clearProxyEnv() {
  // This changes the calling process itself and can race with another thread reading the
  // environment, so it belongs before any threads start.
  for (const char* v : kProxyVars) unsetenv(v);
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(const std::string& path) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) +
         path;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  // The copy is a snapshot; requests arriving later do not appear in it.
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace testsupport
