#pragma once
// A tiny FUSE file system spoken over /dev/fuse: an empty root directory whose daemon answers
// STATFS, or reads it and never answers (the caller then waits in the kernel, beyond SIGKILL,
// until the daemon goes). Mounted with mount(2), so only as root, and only in a private mount
// namespace (testsupport::privateMountNamespace): a silent file system in the machine's own
// namespace would hang every df on the machine.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace fusetest {

struct FuseOptions {
  std::string mountPoint;
  std::string source;  // what the mount table shows as its source (the daemon chooses it)
  uid_t owner = 0;     // user_id= of the mount: whose mount the kernel says it is
  bool answerStatfs = true;
  int lifetimeSeconds = 60;          // the daemon ends by itself then, whatever it was doing
  std::string device = "/dev/fuse";  // a node of it made elsewhere where the place has none
};

namespace detail {

inline void reply(int fd, std::uint64_t unique, int error, const void* body, std::size_t size) {
  std::vector<char> out(sizeof(fuse_out_header) + size);
  fuse_out_header h{
      .len = static_cast<std::uint32_t>(out.size()), .error = error, .unique = unique};
  std::memcpy(out.data(), &h, sizeof h);
  if (size != 0) std::memcpy(out.data() + sizeof h, body, size);
  (void)!::write(fd, out.data(), out.size());
}

// Serves `fd` until the lifetime ends or the kernel drops the connection.
[[noreturn]] inline void serve(int fd, const FuseOptions& o) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.lifetimeSeconds);
  std::vector<char> buf(1 << 20);
  bool silent = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) ::_exit(0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0 || silent) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, buf.data() + sizeof in, std::min(sizeof init, n - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr.ino = 1;
        out.attr.mode = S_IFDIR | 0755;
        out.attr.nlink = 2;
        reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_STATFS: {
        if (!o.answerStatfs) {
          silent = true;  // read, never answered: the caller waits until this process ends
          break;
        }
        fuse_statfs_out out{};
        out.st.blocks = 262144;  // 1 GiB of 4 KiB blocks, a quarter of it used
        out.st.bfree = 196608;
        out.st.bavail = 196608;
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_DESTROY:
        ::_exit(0);
      default:
        reply(fd, in.unique, -ENOSYS, nullptr, 0);
    }
  }
}

}  // namespace detail

// Mounts the file system and starts its daemon (a child of this process, as `o.owner`); the
// daemon's pid, or -1 with `why` set.
inline pid_t mountFuse(const FuseOptions& o, std::string* why) {
  const int fd = ::open(o.device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = "open " + o.device + ": " + strerror(errno);
    return -1;
  }
  const std::string options = "fd=" + std::to_string(fd) +
                              ",rootmode=40000,user_id=" + std::to_string(o.owner) +
                              ",group_id=" + std::to_string(o.owner) + ",allow_other";
  if (::mount(o.source.c_str(), o.mountPoint.c_str(), "fuse.inv", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    *why = "mount fuse on " + o.mountPoint + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (o.owner != 0 && ::setresuid(o.owner, o.owner, o.owner) != 0) ::_exit(1);
    detail::serve(fd, o);
  }
  ::close(fd);
  if (pid < 0) *why = std::string("fork: ") + strerror(errno);
  return pid;
}

// Ends a daemon by its pid: its connection goes with it, and whatever waited on it gets ENOTCONN.
inline void stopDaemon(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace fusetest
