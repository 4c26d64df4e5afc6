#pragma once
// One run at a time: two runs at once would share the scratch files and skew each other's
// figures.
#include <string>

#include "exec/file.h"

namespace cmd {

struct RunLock {
  // Held until it is closed (at exit): the lock goes with the descriptor.
  exec::Fd fd;
  // Another run holds the lock; `holder` is its process id as the kernel gives it (0 when it
  // gives none, e.g. a holder in another process id namespace).
  bool busy = false;
  long holder = 0;
};

// The directory of the lock file: /run/bench-client as root (made 0700: only root can open the
// file), $XDG_RUNTIME_DIR otherwise; empty when there is none.
std::string runLockDir();

// Takes a write record lock on "bench-client.lock" in runLockDir() without waiting, and writes our
// process id into it. No lock (fd invalid, not busy) when there is no usable directory (traced) or
// the file there is refused: a link, a FIFO, another owner, a mode that lets group or others in,
// a second name (printed as a WARN line).
RunLock acquireRunLock();
// The same in `dir`.
RunLock acquireRunLock(const std::string& dir);

}  // namespace cmd
