#pragma once
// Private network and mount namespaces for tests that run as root, also inside a container whose
// sandbox withholds CAP_NET_ADMIN (systemd-nspawn's default): there a network namespace owned by a
// user namespace of the test's own is fully administered by root, its owner.
#include <sys/types.h>

#include <string>

namespace testsupport {

// A network namespace created together with a user namespace of its own, held by a child process
// that waits until the holder goes. Root in the parent user namespace owns it, so it may configure
// that network (loopback, veth) without CAP_NET_ADMIN. error() tells why there is none.
class OwnedNetns {
 public:
  OwnedNetns();
  ~OwnedNetns();
  OwnedNetns(const OwnedNetns&) = delete;
  OwnedNetns& operator=(const OwnedNetns&) = delete;
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  std::string path() const;  // /proc/PID/ns/net

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closing it lets the child end
  std::string error_;
};

// Moves the calling process into fresh network and mount namespaces: loopback up, every mount
// private. Call it before any thread starts (namespaces are per thread). Where the loopback
// cannot be raised in a plain network namespace (no CAP_NET_ADMIN), the namespace is one of an
// OwnedNetns. Gives the reason when neither works, empty on success; the process is then still in
// the machine's network (its mount namespace may be a private copy).
std::string enterPrivateNamespaces();

// Makes this process's mount namespace a private copy; empty on success, else why it cannot be.
// Call it in a child process of the test (a test process may have threads).
std::string privateMountNamespace();

}  // namespace testsupport
