#pragma once
#include <string>
#include <vector>

namespace cmd {

// The whole run: options, the six stages, clean-ups. Gives the exit status (1 after a FATAL
// line); every way out, an exception included, releases the run's lock, scratch directory,
// deadline and debug log.
int run(const std::vector<std::string>& args);

}  // namespace cmd
