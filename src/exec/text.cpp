#include "exec/text.h"

#include <iterator>

#include "exec/values.h"

namespace exec {
namespace {

constexpr std::size_t kMaxLineChars = 160;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where the authority of a URL whose "://" ends just before `from` stops.
std::size_t authorityEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#' &&
         !isBlank(text[i]) && text[i] != '"' && text[i] != '\'' && text[i] != '>' && text[i] != '}')
    ++i;
  return i;
}

}  // namespace

std::vector<std::string_view> split(std::string_view text, char sep, std::size_t limit) {
  std::vector<std::string_view> parts;
  while (limit == 0 || parts.size() + 1 < limit) {
    std::size_t pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    parts.push_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
  parts.push_back(text);
  return parts;
}

std::vector<std::string_view> splitLines(std::string_view text) { return split(text, '\n'); }

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view trimBlank(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    if (!line.empty()) {
      if (line.size() <= kMaxLineChars) return std::string(line);
      std::size_t cut = kMaxLineChars;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      return std::string(line.substr(0, cut)) + "…";
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::string listText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  return s + "]";
}

std::string shownSafely(std::string_view text, bool keepLineEnds) {
  std::string out;
  out.reserve(text.size());
  writeShown(std::back_inserter(out), text, keepLineEnds);
  return out;
}

std::string redactCredentials(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = authorityEnd(text, start);
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string_view::npos || at < start || at >= end) continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) continue;  // a user without a password
    out.append(text.substr(done, colon + 1 - done));
    out += "xxxxx";
    done = at;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace exec
