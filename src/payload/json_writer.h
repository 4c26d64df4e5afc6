#pragma once
// The payload's JSON form: members in field-list order, two-space indentation, shortest
// round-trip numbers, HTML-safe escapes and \ufffd for bytes that are not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "payload/field.h"
#include "payload/shared_text.h"

namespace payload {

// Stands in for the output string in a first pass that only counts the document's bytes, so that
// the document is then written into one allocation of its exact size: a document of tens of MiB
// never exists twice while its buffer grows.
struct ByteCount {
  std::size_t bytes = 0;
  void operator+=(char) { ++bytes; }
  void operator+=(std::string_view s) { bytes += s.size(); }
  void append(const char*, std::size_t n) { bytes += n; }
  void append(std::size_t n, char) { bytes += n; }
  std::size_t size() const { return bytes; }
};

// The second pass's output: the document written in place into the buffer the first pass sized,
// which has kSlack more bytes after `end` (text is stored eight bytes at a time, and the cursor
// then moves over those that belong). Writing past `end` (the passes disagreeing, which they
// never should) writes nothing more and marks the document failed.
struct Cursor {
  static constexpr std::size_t kSlack = 8;
  char* begin;
  char* at;
  char* end;
  bool overflow = false;
  bool fits(std::size_t n) {
    if (static_cast<std::size_t>(end - at) >= n) return true;
    overflow = true;
    return false;
  }
  void operator+=(char c) {
    if (fits(1)) *at++ = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* s, std::size_t n) {
    if (!fits(n)) return;
    if (n <= 8) {
      // Escapes and characters: a call to memcpy would cost more than the copy.
      for (std::size_t k = 0; k < n; ++k) at[k] = s[k];
    } else {
      std::memcpy(at, s, n);
    }
    at += n;
  }
  void append(std::size_t n, char c) {
    if (!fits(n)) return;
    std::memset(at, c, n);
    at += n;
  }
};

// Appends `text` as a JSON string literal.
void appendJsonString(std::string& out, std::string_view text);
// Asks the kernel for large pages over the whole pages inside [p, p + size) when it is big: a
// document of tens of MiB is written once, and its first touch of each 4 KiB page costs more than
// the writing.
void preferLargePages(char* p, std::size_t size);
void appendJsonString(ByteCount& out, std::string_view text);
void appendJsonString(Cursor& out, std::string_view text);

// The long texts (raw tool outputs) of a document, by address. A text the document holds twice (a
// raw output is both in the hardware record and at the top) is escaped once in each pass: the
// first counts its literal once, the second copies the literal it already wrote.
class LongTexts {
 public:
  static constexpr std::size_t kMinBytes = 4096;
  // Counts the literal of `text` (at least kMinBytes long), scanning it the first time only.
  void count(ByteCount& out, std::string_view text);
  // Writes the literal of `text`, a copy of the earlier one when there is one.
  void write(Cursor& out, std::string_view text);

 private:
  struct Literal {
    std::size_t bytes;    // of the text
    std::size_t size;     // of its literal
    std::size_t at = -1;  // where the second pass wrote it, -1 before
  };
  std::unordered_map<const char*, Literal> literals_;
};

// Appends a finite double in its shortest form ("100", "0.4", "5e-7", "1e+21").
void appendJsonNumber(std::string& out, double value);
void appendJsonNumber(ByteCount& out, double value);
void appendJsonNumber(Cursor& out, double value);

template <typename Out>
class BasicJsonWriter;

class JsonWriter {
 public:
  // Gives the indented document; fails (kind Invalid) when a number is NaN or infinite.
  template <typename T>
  static base::Result<std::string> write(const T& value);
};

template <typename Out>
class BasicJsonWriter {
 private:
  friend class JsonWriter;

  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  void text(std::string_view s) {
    if (s.size() < LongTexts::kMinBytes) {
      appendJsonString(out_, s);
    } else if constexpr (std::is_same_v<Out, ByteCount>) {
      longTexts_->count(out_, s);
    } else {
      longTexts_->write(out_, s);
    }
  }
  void value(const std::string& s) { text(s); }
  void value(const SharedText& s) { text(s.str()); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  void value(std::int64_t i) { out_ += std::to_string(i); }
  void value(double d);
  template <typename T>
  void value(const std::optional<T>& o) {
    if (o)
      value(*o);
    else
      out_ += "null";
  }
  template <typename T>
  void value(const std::vector<T>& v) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      newline();
      value(v[i]);
    }
    --depth_;
    newline();
    out_ += ']';
  }
  template <typename V>
  void value(const std::map<std::string, V>& m) {
    if (m.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out_ += ',';
      first = false;
      newline();
      text(k);
      out_ += ": ";
      value(v);
    }
    --depth_;
    newline();
    out_ += '}';
  }
  template <Record T>
  void value(const T& rec) {
    out_ += '{';
    ++depth_;
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = rec.*(f.member);
                if (f.omitEmpty && isEmpty(m)) return;
                if (!first) out_ += ',';
                first = false;
                newline();
                appendJsonString(out_, f.key);
                out_ += ": ";
                value(m);
              }(),
              ...);
        },
        T::fields());
    --depth_;
    if (!first) newline();
    out_ += '}';
  }
  template <typename M>
  static bool isEmpty(const M& m) {
    if constexpr (requires { m.has_value(); }) {
      return !m.has_value() || isEmpty(*m);
    } else if constexpr (requires { m.empty(); }) {
      return m.empty();
    } else {
      return false;
    }
  }

  explicit BasicJsonWriter(LongTexts* longTexts) : longTexts_(longTexts) {}

  Out out_{};
  int depth_ = 0;
  std::string error_;
  LongTexts* longTexts_;
};

void appendJsonValue(Cursor& out, double value, std::string& error);
void appendJsonValue(ByteCount& out, double value, std::string& error);

template <typename Out>
void BasicJsonWriter<Out>::value(double d) {
  appendJsonValue(out_, d, error_);
}

template <typename T>
base::Result<std::string> JsonWriter::write(const T& value) {
  LongTexts longTexts;
  BasicJsonWriter<ByteCount> count(&longTexts);
  count.value(value);
  if (!count.error_.empty()) {
    return base::Error{.kind = base::ErrorKind::Invalid, .text = std::move(count.error_)};
  }
  std::string doc;
  doc.reserve(count.out_.bytes + Cursor::kSlack);
  preferLargePages(doc.data(), doc.capacity());
  doc.resize(count.out_.bytes + Cursor::kSlack);
  BasicJsonWriter<Cursor> w(&longTexts);
  w.out_ = Cursor{.begin = doc.data(), .at = doc.data(), .end = doc.data() + count.out_.bytes};
  w.value(value);
  if (w.out_.overflow || w.out_.at != w.out_.end) {
    return base::Error{.text = "json: the document's size changed while it was written"};
  }
  doc.resize(count.out_.bytes);
  return doc;
}

}  // namespace payload
