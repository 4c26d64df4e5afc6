#include "exec/console.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "exec/file.h"
#include "exec/journal.h"

namespace exec {
namespace {

// One message at a time (the live line's thread prints too); the journal's line state lives as
// long as the process.
std::mutex g_printMu;
std::optional<JournalLines> g_journal;

}  // namespace

void prefixJournalPriorities() {
  std::lock_guard lock(g_printMu);
  if (!g_journal && isJournalStream(STDOUT_FILENO)) g_journal.emplace();
}

namespace detail {

void writeFormatted(Stream stream, std::string_view bytes, bool end) {
  std::lock_guard lock(g_printMu);
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  const char* name = stream == Stream::Out ? "stdout" : "stderr";
  if (stream == Stream::Out && g_journal) {
    (void)writeAll(fd, g_journal->feed(bytes, end), name);
    return;
  }
  (void)writeAll(fd, bytes, name);
}

}  // namespace detail
}  // namespace exec
