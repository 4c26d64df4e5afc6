#include "cmd/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "exec/console.h"
#include "exec/debug_log.h"

namespace cmd {
namespace {

constexpr const char* kLockName = "bench-client.lock";
// Only root can enter it: no other user can open, hold or link the lock file.
constexpr const char* kRootLockDir = "/run/bench-client";
// A process id and a line end, for the effective user alone, with one name.
constexpr exec::FileRules kLockRules{
    .maxBytes = 64, .refuseSharedWrite = true, .refuseSharedRead = true};

void unusable(const std::string& path, const std::string& error) {
  exec::say("WARN: verrou {} inutilisable ({}), exécution sans verrou\n", path, error);
}

}  // namespace

std::string runLockDir() {
  if (geteuid() == 0) return kRootLockDir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || *xdg != '/') return {};
  return xdg;
}

RunLock acquireRunLock() { return acquireRunLock(runLockDir()); }

RunLock acquireRunLock(const std::string& dir) {
  RunLock lock;
  if (dir.empty()) {
    exec::debugf("Pas de verrou d'exécution : ni root ni XDG_RUNTIME_DIR");
    return lock;
  }
  if (dir == kRootLockDir) {
    if (auto made = exec::makeTrustedDirs(dir, 0700); !made) {
      exec::debugf("Pas de verrou d'exécution : {}", made.error());
      return lock;
    }
  }
  // A directory that another user can write would let them create or replace the file.
  auto dirFd = exec::openPrivateDir(dir);
  if (!dirFd) {
    exec::debugf("Pas de verrou d'exécution : {}", dirFd.error());
    return lock;
  }
  const std::string path = dir + "/" + kLockName;
  auto fd = exec::openForAppend(kLockName, kLockRules, 0600, dirFd->get(), nullptr, path);
  if (!fd) {
    unusable(path, fd.error());
    return lock;
  }
  // A record lock rather than flock: the kernel names its holder (F_GETLK), so the message never
  // repeats a process id read from a file. The file is opened once, so no other close of ours
  // drops the lock.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock want{};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (fcntl(fd->get(), F_SETLK, &want) == 0) {
      // Appending to an emptied file writes from its start.
      if (ftruncate(fd->get(), 0) == 0) {
        (void)exec::writeAll(fd->get(), std::to_string(getpid()) + "\n", path);
      }
      lock.fd = std::move(fd).value();
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) break;
    struct flock held = want;
    if (fcntl(fd->get(), F_GETLK, &held) != 0) break;
    if (held.l_type == F_UNLCK) continue;  // released meanwhile: try again
    lock.busy = true;
    // 0 when the holder is outside our process id namespace.
    lock.holder = held.l_pid > 0 ? held.l_pid : 0;
    return lock;
  }
  unusable(path, exec::sysError("fcntl", path, errno));
  return lock;
}

}  // namespace cmd
