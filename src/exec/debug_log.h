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

#include "exec/result.h"
#include "exec/switches.h"
#include "exec/text.h"

namespace exec {

// A text of several lines for the trace (the indented document): its line ends are kept.
struct TextBlock {
  std::string_view text;
};

// A value of a trace line. Texts come from outside (hostnames, SSIDs, tools' lines, the
// configuration): they are written with URL passwords redacted and control bytes escaped.
template <typename T>
struct TraceValue {
  std::conditional_t<std::is_scalar_v<T>, T, const T&> value;
};

// Prints "[DEBUG] " + message + "\n" and appends it to debug.log; on a log error prints
// "[WARN] impossible d'écrire dans debug.log: <error>". Never fails.
void debugLine(const std::string& message);

// One trace line, written as it is formatted in pieces of 64 KiB: a line that carries the whole
// document is not held a second time. Prints exactly what debugLine prints for the same message.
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
  struct Iterator {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;
    DebugLineWriter* line;
    Iterator& operator*() { return *this; }
    Iterator& operator++() { return *this; }
    Iterator operator++(int) { return *this; }
    Iterator& operator=(char c) {
      line->put(c);
      return *this;
    }
  };
  Iterator iterator() { return Iterator{this}; }

 private:
  void flush();

  // Until debug.log has been opened once, the line is kept whole and written by debugLine, so
  // that a warning about opening the log still follows the first line.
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

template <typename T>
struct fmt::formatter<exec::TraceValue<T>> : fmt::formatter<T> {
  template <typename Context>
  auto format(const exec::TraceValue<T>& v, Context& ctx) const {
    if constexpr (std::is_convertible_v<const T&, std::string_view> ||
                  std::is_same_v<T, exec::TextBlock>) {
      std::string_view text;
      bool block = false;
      if constexpr (std::is_same_v<T, exec::TextBlock>) {
        text = v.value.text;
        block = true;
      } else {
        text = v.value;
      }
      // A copy only for the rare text that holds a URL.
      std::string redacted;
      if (text.find("://") != std::string_view::npos) {
        redacted = exec::redactCredentials(text);
        text = redacted;
      }
      return exec::writeShown(ctx.out(), text, block);
    } else {
      return fmt::formatter<T>::format(v.value, ctx);
    }
  }
};

// TextBlock is formatted only through TraceValue.
template <>
struct fmt::formatter<exec::TextBlock> : fmt::formatter<std::string_view> {};
