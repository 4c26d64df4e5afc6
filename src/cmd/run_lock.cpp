#include "cmd/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "exec/console.h"
#include "exec/debug_log.h"
#include "exec/values.h"

namespace cmd {
namespace {

constexpr const char* kLockName = "bench-client.lock";
// A process id and a line end; anything larger is not our file.
constexpr exec::FileRules kLockRules{.maxBytes = 64, .refuseSharedWrite = true};

long readHolder(int dirFd) {
  auto text = exec::readChecked(kLockName, kLockRules, dirFd);
  if (!text) return 0;
  std::string_view digits = exec::trimSpace(text.value());
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec == std::errc() && end == digits.data() + digits.size() && pid > 0 ? pid : 0;
}

}  // namespace

std::string runLockDir() {
  if (geteuid() == 0) return "/run";
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || *xdg != '/') return {};
  return xdg;
}

RunLock acquireRunLock() {
  RunLock lock;
  const std::string dir = runLockDir();
  if (dir.empty()) {
    exec::debugf("Pas de verrou d'exécution : ni root ni XDG_RUNTIME_DIR");
    return lock;
  }
  // A directory that another user can write would let them create or hold the file.
  auto dirFd = exec::openPrivateDir(dir);
  if (!dirFd) {
    exec::debugf("Pas de verrou d'exécution : {}", dirFd.error());
    return lock;
  }
  const std::string path = dir + "/" + kLockName;
  auto fd = exec::openForAppend(kLockName, kLockRules, 0644, dirFd->get());
  if (!fd) {
    exec::printOut("WARN: verrou " + path + " inutilisable (" + fd.error() +
                   "), exécution sans verrou\n");
    return lock;
  }
  int rc;
  do rc = flock(fd->get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      lock.busy = true;
      lock.holder = readHolder(dirFd->get());
    } else {
      exec::printOut("WARN: verrou " + path + " inutilisable (" +
                     exec::sysError("flock", path, errno) + "), exécution sans verrou\n");
    }
    return lock;
  }
  // Appending to an emptied file writes from its start.
  if (ftruncate(fd->get(), 0) == 0) {
    (void)exec::writeAll(fd->get(), std::to_string(getpid()) + "\n", path);
  }
  lock.fd = std::move(fd).value();
  return lock;
}

}  // namespace cmd
