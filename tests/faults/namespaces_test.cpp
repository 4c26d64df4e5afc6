// The private namespaces every fault row runs in, with and without CAP_NET_ADMIN (a container's
// default sandbox withholds it): a network of the row's own whose loopback carries a connection.
#include "support/namespaces.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

ino_t netnsInode() {
  struct stat st{};
  return ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

bool dropNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  data[CAP_NET_ADMIN / 32].permitted &= ~(1u << (CAP_NET_ADMIN % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A connection to a listener on 127.0.0.1 of the current network namespace.
bool loopbackCarries() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = listener >= 0 && client >= 0 &&
                  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(listener);
  ::close(client);
  return ok;
}

// Whether this process may make a user namespace at all (a chroot or a kernel setting refuses
// it), tried in a child so that this one stays where it is.
bool userNamespacesAllowed() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(PrivateNamespaces, LoopbackOfTheirOwnWithOrWithoutNetAdmin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  const bool userNamespaces = userNamespacesAllowed();
  for (const bool withoutNetAdmin : {false, true}) {
    SCOPED_TRACE(withoutNetAdmin ? "without CAP_NET_ADMIN" : "with CAP_NET_ADMIN");
    const ino_t outside = netnsInode();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Exit codes: 2 the capability stays, 3 no namespaces, 4 the same network, 5 no loopback.
      if (withoutNetAdmin && !dropNetAdmin()) ::_exit(2);
      if (const std::string why = testsupport::enterPrivateNamespaces(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        ::_exit(3);
      }
      if (netnsInode() == outside) ::_exit(4);
      ::_exit(loopbackCarries() ? 0 : 5);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3 && !withoutNetAdmin)
      GTEST_SKIP() << "no private namespaces here at all (a container without CAP_SYS_ADMIN?)";
    if (WEXITSTATUS(status) == 3 && !userNamespaces)
      GTEST_SKIP() << "user namespaces are refused here (a chroot, or a kernel setting): without "
                      "CAP_NET_ADMIN no private network can be made";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
