#pragma once
#include <string>

namespace cmd {

// "[step/total] name(padded to 20) <colour>status<reset>": yellow for WARN and SKIPPED, red for
// statuses containing ERROR or beginning with FAIL, green otherwise.
std::string progressLine(int step, int total, const std::string& name, const std::string& status);
void printProgress(int step, int total, const std::string& name, const std::string& status);

}  // namespace cmd
