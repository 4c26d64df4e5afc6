/*
 * Moves a test process into network and mount namespaces of its own and raises the loopback there.
 * The plain way is tried first; if the loopback stays down, a forked child creates a user and
 * network namespace pair, and the caller joins its network through /proc while that child still
 * waits. Steps report failure as text, with an empty string for success, so reasons from both
 * attempts can be joined into one message.
 */
#include "support/namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Takes the error number as an argument so that a caller can save errno before a cleanup call such
// as close() overwrites it.
std::string failed(const std::string& step, int err) { return step + ": " + std::strerror(err); }

// Raises the loopback interface of the calling thread's network namespace.
std::string loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failed("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and only added
  // to.
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    why = failed("SIOCGIFFLAGS lo", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) why = failed("SIOCSIFFLAGS lo", errno);
  }
  ::close(s);
  return why;
}

}  // namespace

// Uses two pipes: `ready` carries the child's unshare result, 0 or an errno, and `release` carries
// no data, its end-of-file being the child's signal to exit.
OwnedNetns::OwnedNetns() {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = failed("pipe", errno);
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    error_ = failed("pipe", errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the parent may have threads.
    ::close(ready[0]);
    ::close(release[1]);
    const int err = ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : errno;
    (void)!::write(ready[1], &err, sizeof err);
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const int forkErr = errno;
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  if (pid_ < 0) {
    error_ = failed("fork", forkErr);
    ::close(ready[0]);
    return;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  // With the parent's write end closed, a child that dies before writing gives end-of-file, so n
  // is 0 here instead of the read blocking forever.
  if (n != sizeof err) {
    error_ = "the namespace's holder ended early";
  } else if (err != 0) {
    error_ = failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)", err);
  }
}

OwnedNetns::~OwnedNetns() {
  // Must come before waitpid: the child exits only once its read on this pipe ends, so waiting
  // first would hang.
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string OwnedNetns::path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

std::string privateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)", errno);
  // Nothing mounted from here on may propagate back to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("mount --make-rprivate /", errno);
  return "";
}

namespace {

// Fresh network and mount namespaces, as enterPrivateNamespaces() promises; may fail half-way.
std::string enterFresh() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("mount --make-rprivate /", errno);
  const std::string plain = loopbackUp();
  if (plain.empty()) return "";
  // Lives until return, which keeps the child, and so its /proc path, present through open and
  // setns; afterwards this process's membership keeps the namespace alive.
  OwnedNetns owned;
  if (!owned.error().empty()) return plain + "; " + owned.error();
  const int fd = ::open(owned.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plain + "; " + failed("open " + owned.path(), errno);
  const int joined = ::setns(fd, CLONE_NEWNET);
  const int err = errno;
  ::close(fd);
  if (joined != 0) return plain + "; " + failed("setns " + owned.path(), err);
  const std::string why = loopbackUp();
  return why.empty() ? "" : plain + "; in a user namespace's network: " + why;
}

}  // namespace

std::string enterPrivateNamespaces() {
  // A failure leaves the caller in the machine's network, not in one whose loopback is down.
  const int machine = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string why = enterFresh();
  if (!why.empty() && machine >= 0) ::setns(machine, CLONE_NEWNET);
  if (machine >= 0) ::close(machine);
  return why;
}

}  // namespace testsupport
