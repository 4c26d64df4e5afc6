#include "exec/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/file.h"

namespace exec {
namespace {

constexpr std::string_view kWarning = "<4>";
constexpr std::string_view kError = "<3>";
// Enough for every prefix and progress line; a longer line is classified by its start.
constexpr std::size_t kHeadBytes = 256;

bool parseUnsigned(std::string_view text, unsigned long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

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

// Lines written through the replaced `stdout`: the start of the current line is held until its
// priority is known, then the rest of the line goes straight through.
struct JournalLines {
  std::string head;
  bool streaming = false;  // the current line's prefix and start are written already

  bool emit(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes, "stdout").ok(); }

  bool flushHead() {
    std::string out(journalPriority(head));
    out += head;
    head.clear();
    return emit(out);
  }

  bool put(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::size_t upto = nl == std::string_view::npos ? data.size() : nl + 1;
      if (streaming) {
        if (!emit(data.substr(0, upto))) return false;
        streaming = nl == std::string_view::npos;
        data.remove_prefix(upto);
        continue;
      }
      const std::size_t room = kHeadBytes - head.size();
      const std::size_t take = std::min(upto, room);
      head.append(data.substr(0, take));
      data.remove_prefix(take);
      const bool lineEnded = head.ends_with('\n');
      if (lineEnded || head.size() == kHeadBytes) {
        if (!flushHead()) return false;
        streaming = !lineEnded;
      }
    }
    return true;
  }
};

ssize_t cookieWrite(void* cookie, const char* buf, size_t size) {
  auto* lines = static_cast<JournalLines*>(cookie);
  if (!lines->put(std::string_view(buf, size))) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

int cookieClose(void* cookie) {
  auto* lines = static_cast<JournalLines*>(cookie);
  return lines->head.empty() || lines->flushHead() ? 0 : -1;
}

// Kept for the whole process, never destroyed: exit() flushes `stdout` after the static
// destructors have run.
JournalLines* g_lines = nullptr;
FILE* g_stream = nullptr;

}  // namespace

bool isJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view text(env);
  const std::size_t colon = text.find(':');
  unsigned long long dev = 0, ino = 0;
  if (colon == std::string_view::npos || !parseUnsigned(text.substr(0, colon), dev) ||
      !parseUnsigned(text.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view journalPriority(std::string_view line) {
  if (line.starts_with("WARN: ") || line.starts_with("[WARN] ")) return kWarning;
  if (line.starts_with("FATAL: ") || line.starts_with("Erreur")) return kError;
  const std::string_view status = progressStatus(line);
  if (status == "WARN") return kWarning;
  if (status.find("ERROR") != std::string_view::npos || status.starts_with("FAIL")) return kError;
  return {};
}

void prefixJournalPriorities() {
  if (!isJournalStream(STDOUT_FILENO)) return;
  if (g_stream != nullptr) return;
  std::fflush(stdout);
  g_lines = new JournalLines;
  g_stream = fopencookie(
      g_lines, "w", {.read = nullptr, .write = cookieWrite, .seek = nullptr, .close = cookieClose});
  // Every printer of the client writes through `stdout`; swapping the stream covers them all.
  if (g_stream != nullptr) stdout = g_stream;
}

}  // namespace exec
