#include "exec/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "exec/values.h"

namespace exec {
namespace {

constexpr std::string_view kWarning = "<4>";
constexpr std::string_view kError = "<3>";
constexpr std::string_view kNotice = "<5>";
constexpr std::string_view kInfo = "<6>";

// "[3/6] Name                 STATUS": the status, or nothing when the line is no progress line.
std::string_view progressStatus(std::string_view line) {
  if (!line.starts_with('[')) return {};
  std::size_t close = line.find("] ");
  std::size_t slash = line.find('/');
  if (close == std::string_view::npos || slash == std::string_view::npos || slash > close ||
      slash == 1 || close == slash + 1) {
    return {};
  }
  for (std::size_t i = 1; i < close; ++i) {
    if (i != slash && (line[i] < '0' || line[i] > '9')) return {};
  }
  // The name is padded to 20 columns and followed by one space; names have no double space.
  std::string_view rest = line.substr(close + 2);
  std::size_t gap = rest.find("  ");
  if (gap == std::string_view::npos) {
    gap = rest.find(' ');  // a name of 20 bytes or more: one space, then the status
    if (gap == std::string_view::npos) return {};
  }
  rest = rest.substr(gap);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  return rest;
}

std::optional<unsigned long long> unsignedOf(std::string_view text) {
  const std::optional<std::int64_t> v = parseInt(text);
  if (!v || *v < 0 || text.starts_with('+')) return std::nullopt;
  return static_cast<unsigned long long>(*v);
}

}  // namespace

bool isJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view text(env);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = unsignedOf(text.substr(0, colon));
  const auto ino = unsignedOf(text.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == *dev &&
         static_cast<unsigned long long>(st.st_ino) == *ino;
}

std::string_view journalPriority(std::string_view line) {
  if (line.starts_with("WARN: ") || line.starts_with("[WARN] ")) return kWarning;
  if (line.starts_with("FATAL: ") || line.starts_with("Erreur")) return kError;
  if (line.starts_with("NOTICE: ")) return kNotice;
  const std::string_view status = progressStatus(line);
  if (status == "WARN") return kWarning;
  if (status.find("ERROR") != std::string_view::npos || status.starts_with("FAIL")) return kError;
  return {};
}

void JournalLines::flushHead(std::string& out) {
  std::string_view prefix = journalPriority(head_);
  if (prefix.empty() && head_.starts_with('<')) prefix = kInfo;
  out += prefix;
  out += head_;
  midLine_ = !head_.ends_with('\n');
  head_.clear();
}

std::string JournalLines::feed(std::string_view piece, bool end) {
  std::string out;
  out.reserve(piece.size() + 8);
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    const std::size_t upto = nl == std::string_view::npos ? piece.size() : nl + 1;
    if (midLine_) {
      out.append(piece.substr(0, upto));
      midLine_ = nl == std::string_view::npos;
      piece.remove_prefix(upto);
      continue;
    }
    const std::size_t take = std::min(upto, kHeadBytes - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (head_.ends_with('\n') || head_.size() == kHeadBytes) flushHead(out);
  }
  if (end && !head_.empty()) flushHead(out);
  return out;
}

}  // namespace exec
