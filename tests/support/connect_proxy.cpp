/*
 * Accepts clients on one thread and gives each its own thread, which reads the request head,
 * stores it, connects to the target and then copies bytes until either side ends. Waits for input
 * also poll a stop pipe, so the destructor can end them from outside. One mutex guards the stored
 * heads and the list of threads, because both grow while a test may be asking for the heads.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testsupport {
namespace {

constexpr std::size_t kMaxHead = 16 << 10;

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

struct ConnectProxy::Impl {
  int listenFd = -1;
  // The destructor's byte is never read back, so the read end stays readable and every later poll
  // in any thread sees it too.
  int stopPipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::vector<std::thread> tunnels;

  // Ends when the stop pipe is written (by the destructor) or `a` accepts nothing more.
  bool waitReadable(int a, int b = -1) const {
    pollfd fds[3] = {{a, POLLIN, 0}, {stopPipe[0], POLLIN, 0}, {b, POLLIN, 0}};
    int rc = ::poll(fds, b >= 0 ? 3 : 2, -1);
    // Any event on the stop pipe wins, even when a client has data ready. Hang-ups and errors on
    // the other descriptors count as readable, so the following call reports them.
    return rc > 0 && (fds[1].revents == 0);
  }

  void acceptLoop() {
    while (waitReadable(listenFd)) {
      int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      tunnels.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string head;
    char buf[4096];
    // The size is tested before each read, so a head can pass the limit by less than one buffer:
    // 16383 bytes plus 4096 gives 20479 at most.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead &&
           waitReadable(client)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      ::close(client);
      return;
    }
    {
      std::lock_guard lock(mu);
      heads.push_back(head.substr(0, end));
    }
    constexpr std::string_view kPrefix = "CONNECT 127.0.0.1:";
    int target = -1;
    if (head.starts_with(kPrefix))
      target = connectLoopback(std::atoi(head.c_str() + kPrefix.size()));
    if (target < 0) {
      const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      sendAll(client, no.data(), no.size());
      ::close(client);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Bytes the client sent after its head belong to the tunnel.
    const std::string early = head.substr(end + 4);
    if (sendAll(client, ok.data(), ok.size()) && sendAll(target, early.data(), early.size())) {
      relay(client, target);
    }
    ::close(target);
    ::close(client);
  }

  void relay(int a, int b) {
    char buf[16 << 10];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // End of stream on one side ends both directions; serve() then closes the two sockets.
        if (n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so bind picks a free one and getsockname writes the chosen number
  // back into `a`.
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!::write(impl_->stopPipe[1], "x", 1);
  // The acceptor goes first: once it has ended, no thread can be added and the list can be walked
  // without the mutex. The descriptors are closed last because the threads poll them until they
  // end.
  impl_->acceptor.join();
  for (auto& t : impl_->tunnels) t.join();
  ::close(impl_->listenFd);
  ::close(impl_->stopPipe[0]);
  ::close(impl_->stopPipe[1]);
}

int ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") +
         "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

}  // namespace testsupport
