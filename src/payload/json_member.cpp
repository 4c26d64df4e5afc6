#include "payload/json_member.h"

#include <cstdint>

namespace payload {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) {
      ++at_;
    }
  }
  bool eat(char c) {
    blanks();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    blanks();
    return at_ < s_.size() && s_[at_] == c;
  }

  // A string literal, decoded into `out` (when given).
  bool text(std::string* out) {
    if (!eat('"')) return false;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          std::uint32_t low = 0;
          if (s_.substr(at_, 2) != "\\u") return false;
          at_ += 2;
          if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if (out) utf8(cp, *out);
        continue;
      }
      const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      const std::size_t k = from.find(e);
      if (k == std::string_view::npos) return false;
      if (out) *out += to[k];
    }
    return false;
  }

  // Any value, skipped; nesting bounded so that a hostile document cannot exhaust the stack.
  bool value(int depth = 0) {
    blanks();
    if (at_ >= s_.size() || depth > 512) return false;
    const char c = s_[at_];
    if (c == '"') return text(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      if (eat(close)) return true;
      do {
        if (c == '{' && !(text(nullptr) && eat(':'))) return false;
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat(close);
    }
    // A number or a literal: its characters, up to the next delimiter.
    const std::size_t start = at_;
    while (at_ < s_.size() &&
           std::string_view(",}] \n\r\t").find(s_[at_]) == std::string_view::npos) {
      ++at_;
    }
    return at_ > start;
  }

 private:
  bool hex4(std::uint32_t& v) {
    if (at_ + 4 > s_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[at_++];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }
  static void utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> topLevelText(std::string_view json, std::string_view key) {
  Scanner in(json);
  if (!in.eat('{')) return std::nullopt;
  std::optional<std::string> found;
  if (in.eat('}')) return found;
  do {
    std::string name;
    if (!in.text(&name) || !in.eat(':')) return std::nullopt;
    if (name == key && in.peek('"')) {
      std::string v;
      if (!in.text(&v)) return std::nullopt;
      found = std::move(v);
    } else if (!in.value()) {
      return std::nullopt;
    }
  } while (in.eat(','));
  if (!in.eat('}')) return std::nullopt;
  return found;
}

}  // namespace payload
