#pragma once
// Priorities for the journal: when standard output is a journal stream, lines carry the
// syslog-style prefix journald reads ("<4>" warning, "<3>" error), so that WARN and FATAL lines
// show under `journalctl -p warning`. Anywhere else the text stays as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace exec {

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", set by systemd) names.
bool isJournalStream(int fd);

// The prefix of a line by its start: "<4>" for "WARN: ", "[WARN] " and a progress line whose
// status is WARN; "<3>" for "FATAL: ", "Erreur" and a progress line whose status holds ERROR or
// begins with FAIL; "<5>" for "NOTICE: "; "" (journald's default, info) for the rest.
std::string_view journalPriority(std::string_view line);

// The line state of the journal stream: what to write for each piece of printed text, with the
// prefix of its priority before every line. A line is classified by its first 256 bytes (enough
// for every prefix and progress line); the rest of a longer one goes straight through. At the
// end of a message a shorter unfinished line is classified by what it has, so nothing is held
// between messages. A line of info that starts with "<" gets "<6>" (info), so that its own
// text is never read as a priority.
class JournalLines {
 public:
  static constexpr std::size_t kHeadBytes = 256;

  std::string feed(std::string_view piece, bool end);

 private:
  void flushHead(std::string& out);

  std::string head_;
  bool midLine_ = false;  // the current line's prefix and start are written already
};

}  // namespace exec
