#pragma once
// The debug trace: silent unless the debug switch is on; then each line goes to standard output
// and is appended to debug.log in the working directory.
#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "exec/console.h"
#include "exec/result.h"
#include "exec/switches.h"

namespace exec {

// A value of a trace line: escaped as on the console, with URL passwords redacted.
template <typename T>
using TraceValue = Shown<T, /*kTrace=*/true>;

// One trace line, "[DEBUG] " + message + "\n", on standard output and appended to debug.log; on a
// log error followed by "[WARN] impossible d'écrire dans debug.log: <error>". Written as it is
// formatted, in pieces of 64 KiB: a line that carries the whole document is not held twice.
class DebugLineWriter {
 public:
  DebugLineWriter();
  DebugLineWriter(const DebugLineWriter&) = delete;
  DebugLineWriter& operator=(const DebugLineWriter&) = delete;

  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  // Ends the line: "\n", the rest written, then the [WARN] line if debug.log refused a piece.
  void finish();

  // An output iterator for fmt::format_to.
  detail::PutIterator<DebugLineWriter> iterator() { return {this}; }

 private:
  void flush();

  // Until debug.log has been opened once, the line is kept whole and written at the end, so that
  // a warning about opening the log still follows the first line.
  bool streaming_;
  std::string whole_;
  std::string logError_;
  std::size_t used_ = 0;
  char buf_[65536];
};

template <typename... Args>
void debugf(fmt::format_string<TraceValue<std::decay_t<Args>>...> format, Args&&... args) {
  if (!debug) return;
  DebugLineWriter line;
  fmt::format_to(line.iterator(), format, TraceValue<std::decay_t<Args>>{args}...);
  line.finish();
}

// Writes one finished message to the log file, opening it first if needed.
Status appendDebugLog(std::string_view message);
// Opens debug.log once per process (append, created 0644 before the umask); later calls give
// the kept outcome of that one attempt.
Status ensureDebugLog();
// Closes the log file if it was opened.
void closeDebugLog();

}  // namespace exec
