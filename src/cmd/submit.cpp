#include "cmd/submit.h"

#include <cstdio>

#include "exec/switches.h"

namespace cmd {

void submitPayload(const std::string& body) {
  if (exec::dryRun) {
    std::fputs("DRY RUN: Payload non envoyé.\n", stdout);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return;
  }
  // Placeholder until the HTTP submission lands: nothing is sent.
}

}  // namespace cmd
