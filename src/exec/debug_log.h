#pragma once
// The debug trace: silent unless the debug switch is on; then each line goes to standard output
// and is appended to debug.log in the working directory.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "exec/result.h"
#include "exec/switches.h"

namespace exec {

// Prints "[DEBUG] " + message + "\n" and appends it to debug.log; on a log error prints
// "[WARN] impossible d'écrire dans debug.log: <error>". Never fails.
void debugLine(const std::string& message);

template <typename... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (!debug) return;
  debugLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one finished message to the log file, opening it first if needed.
Status appendDebugLog(const std::string& message);
// Opens debug.log once per process (append, created 0644 before the umask); later calls give
// the kept outcome of that one attempt.
Status ensureDebugLog();
// Closes the log file if it was opened.
void closeDebugLog();

}  // namespace exec
