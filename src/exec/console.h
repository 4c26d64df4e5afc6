#pragma once
// The client's printers: standard output (`say`), standard error (`sayError`) and, in
// debug_log.h, the trace (`debugf`). Each takes a format known at compile time and its values as
// arguments; texts among the values come from outside (paths, configuration keys and values,
// hostnames, tools' error lines) and are written with their control bytes escaped. There is no
// printer of a ready-made string: a value cannot reach the terminal or the journal raw because a
// call site forgot to escape it.
#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "exec/text.h"

namespace exec {

// A text of several lines (the summary table, the document): escaped like any text, but its line
// ends are kept.
struct TextBlock {
  std::string_view text;
};

// A value of a printed line. Texts (and single characters) are escaped with writeShown; in the
// trace (`kTrace`) URL passwords are also written "xxxxx". Numbers and booleans are formatted as
// fmt formats them. Any other type is refused at compile time: turn it into text first.
template <typename T, bool kTrace = false>
struct Shown {
  static_assert(std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view> ||
                    std::is_same_v<T, TextBlock>,
                "a printed value is a number, a boolean or a text");
  std::conditional_t<std::is_scalar_v<T>, T, const T&> value;
};

namespace detail {

enum class Stream { Out, Err };

// Writes bytes the printers formatted: on standard output with the journal prefix of each line
// when standard output is a journal stream. `end` closes one printed message. For the printers
// of this header and debug_log.h only.
void writeFormatted(Stream stream, std::string_view bytes, bool end);

// An output iterator for fmt::format_to that hands each character to `to->put`.
template <typename Sink>
struct PutIterator {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  Sink* to;
  PutIterator& operator*() { return *this; }
  PutIterator& operator++() { return *this; }
  PutIterator operator++(int) { return *this; }
  PutIterator& operator=(char c) {
    to->put(c);
    return *this;
  }
};

// Formatted output gathered in pieces of 8 KiB, so that a line is written at once and a long one
// (the document) is not held a second time.
class Pieces {
 public:
  explicit Pieces(Stream stream) : stream_(stream) {}
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  void put(char c) {
    if (used_ == sizeof buf_) flush(false);
    buf_[used_++] = c;
  }
  void finish() { flush(true); }

  PutIterator<Pieces> iterator() { return {this}; }

 private:
  void flush(bool end) {
    writeFormatted(stream_, std::string_view(buf_, used_), end);
    used_ = 0;
  }

  Stream stream_;
  std::size_t used_ = 0;
  char buf_[8192];
};

template <typename... Args>
void print(Stream stream, fmt::format_string<Shown<std::decay_t<Args>>...> format, Args&&... args) {
  Pieces out(stream);
  fmt::format_to(out.iterator(), format, Shown<std::decay_t<Args>>{args}...);
  out.finish();
}

}  // namespace detail

// One message on standard output (a line or several, each ending with "\n" in the format). A
// failed write is ignored: a progress line that cannot be shown must not stop the run.
template <typename... Args>
void say(fmt::format_string<Shown<std::decay_t<Args>>...> format, Args&&... args) {
  detail::print(detail::Stream::Out, format, std::forward<Args>(args)...);
}

// The same on standard error (a bad command line).
template <typename... Args>
void sayError(fmt::format_string<Shown<std::decay_t<Args>>...> format, Args&&... args) {
  detail::print(detail::Stream::Err, format, std::forward<Args>(args)...);
}

// When standard output is the journal stream systemd names in JOURNAL_STREAM, every line printed
// on it from now on starts with the prefix of its priority (exec/journal.h). Call once, after any
// redirection of descriptor 1 and before the first line.
void prefixJournalPriorities();

}  // namespace exec

template <typename T, bool kTrace>
struct fmt::formatter<exec::Shown<T, kTrace>> {
  using Text =
      std::conditional_t<std::is_arithmetic_v<T> && !std::is_same_v<T, char>, T, std::string_view>;
  fmt::formatter<Text> base;
  bool plain = true;  // no width or other format option: the escaped text goes straight out

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    plain = it == ctx.end() || *it == '}';
    return plain ? it : base.parse(ctx);
  }

  template <typename Context>
  auto format(const exec::Shown<T, kTrace>& v, Context& ctx) const {
    if constexpr (!std::is_same_v<Text, std::string_view>) {
      return base.format(v.value, ctx);
    } else {
      std::string_view text;
      bool block = false;
      if constexpr (std::is_same_v<T, exec::TextBlock>) {
        text = v.value.text;
        block = true;
      } else if constexpr (std::is_same_v<T, char>) {
        text = std::string_view(&v.value, 1);
      } else {
        text = v.value;
      }
      // A copy only for the rare text that holds a URL, or that is padded.
      std::string redacted;
      if (kTrace && text.find("://") != std::string_view::npos) {
        redacted = exec::redactCredentials(text);
        text = redacted;
      }
      if (plain) return exec::writeShown(ctx.out(), text, block);
      return base.format(std::string_view(exec::shownSafely(text, block)), ctx);
    }
  }
};
