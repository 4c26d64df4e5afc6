#pragma once
#include <string>
#include <vector>

namespace cmd {

// The whole run: options, the six stages, clean-ups. Gives the exit status; the two fatal
// failures (configuration decoding, serialisation) end the process with status 1 at once.
int run(const std::vector<std::string>& args);

}  // namespace cmd
