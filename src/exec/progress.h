#pragma once
#include <string>

namespace exec {

// Whether progress lines carry colour: only when `fd` is a terminal, NO_COLOR is not set (to any
// value, empty included) and TERM is not "dumb".
bool colourWanted(int fd);
// The process-wide choice, made once by the driver before the first line (off until then).
void setColour(bool on);

// "[step/total] name(padded to 20) status", the status between a colour and its reset when
// `colour` is on: yellow for WARN and SKIPPED, red for statuses containing ERROR or beginning with
// FAIL, green otherwise.
std::string progressLine(int step, int total, const std::string& name, const std::string& status,
                         bool colour);
void printProgress(int step, int total, const std::string& name, const std::string& status);

}  // namespace exec
