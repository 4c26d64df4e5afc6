#pragma once
// Priorities for the journal: when standard output is a journal stream, lines carry the
// syslog-style prefix journald reads ("<4>" warning, "<3>" error), so that WARN and FATAL lines
// show under `journalctl -p warning`. Anywhere else the text stays as it is.
#include <string_view>

namespace exec {

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", set by systemd) names.
bool isJournalStream(int fd);

// The prefix of a line by its start: "<4>" for "WARN: ", "[WARN] " and a progress line whose
// status is WARN; "<3>" for "FATAL: ", "Erreur" and a progress line whose status holds ERROR or
// begins with FAIL; "" (journald's default, info) for the rest.
std::string_view journalPriority(std::string_view line);

// When standard output is a journal stream, puts the prefix of its priority before every line
// written through `stdout` from now on (a long line is classified by its first 256 bytes, then
// streamed). Call once, before the first line and after any redirection of descriptor 1.
void prefixJournalPriorities();

}  // namespace exec
