#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "exec/console.h"
#include "exec/context.h"

int main(int argc, char** argv) {
  // Tool outputs and the document run to tens of MiB: buffers from 1 MiB up get their own
  // mapping and go back to the system when freed. The default threshold rises after the first
  // such free, after which freed texts stay in the heap and add up in the resident peak.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file size limit (RLIMIT_FSIZE) a write past it would kill the run with SIGXFSZ and
  // leave the scratch file behind; ignored, the write fails with EFBIG and the benchmark cleans
  // up. Tools get the default action back (the runner resets every signal).
  std::signal(SIGXFSZ, SIG_IGN);
  // Helpers of a tool that start sessions of their own (fio's jobs) are handed to the client
  // when the tool ends, so that the runner can end them too instead of leaving them to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  exec::installInterruptHandlers();
  try {
    return cmd::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // Whatever ran out of memory, the run ends with a clear line and status, not an abort; the
    // run's scope has released its resources on the way out.
    exec::say("FATAL: mémoire insuffisante\n");
    return 1;
  }
}
