#include <csignal>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "exec/context.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  exec::installInterruptHandlers();
  return cmd::run(std::vector<std::string>(argv + 1, argv + argc));
}
