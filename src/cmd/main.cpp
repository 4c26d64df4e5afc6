#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "exec/context.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  exec::installInterruptHandlers();
  try {
    return cmd::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // Whatever ran out of memory, the run ends with a clear line and status, not an abort.
    std::fputs("FATAL: mémoire insuffisante\n", stdout);
    std::fflush(stdout);
    return 1;
  }
}
