#pragma once
// A text held once however many places of the document refer to it: a raw tool output of several
// MiB sits both in the hardware record and at the top of the document, and copying a record copies
// only the reference. The text cannot change once made.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace payload {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): stands in for a string
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)

  // The read-only side of std::string that readers of a raw text use.
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  char back() const { return str().back(); }
  template <typename... Args>
  std::size_t find(Args&&... args) const {
    return str().find(std::forward<Args>(args)...);
  }
  template <typename... Args>
  std::size_t find_first_not_of(Args&&... args) const {
    return str().find_first_not_of(std::forward<Args>(args)...);
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  static const std::string& empty_text() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace payload
