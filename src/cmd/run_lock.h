#pragma once
// One run at a time: two runs at once would share the scratch files and skew each other's
// figures.
#include <string>

#include "exec/file.h"

namespace cmd {

struct RunLock {
  // Held until it is closed (at exit): the lock goes with the descriptor.
  exec::Fd fd;
  // Another run holds the lock; `holder` is its process id (0 when it could not be read).
  bool busy = false;
  long holder = 0;
};

// The directory of the lock file: /run as root (not /run/lock, which anyone may write),
// $XDG_RUNTIME_DIR otherwise; empty when neither is a directory no other user can write.
std::string runLockDir();

// Takes an flock on "bench-client.lock" in runLockDir() without waiting, and writes our process
// id into it. No lock (fd invalid, not busy) when there is no usable directory or the file there
// is refused; the cause is traced, or printed as a WARN line for a refused file.
RunLock acquireRunLock();

}  // namespace cmd
