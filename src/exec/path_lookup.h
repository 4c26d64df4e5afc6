#pragma once
// Which program a tool's name stands for: the PATH lookup with its trust rules for root.
#include <string>

namespace exec {

// The PATH lookup safeRun uses: only absolute PATH entries are searched, and as root only
// directories and programs no other user can change (owned by root or the effective user, not
// writable by group or others, at every level; a link on the way to a directory only when root or
// the effective user owns it). A program that is a link gives the file it resolves to, checked
// the same way. An empty text when nothing usable is found; `skipped`, when given and empty,
// receives why the first one was left aside.
std::string lookPath(const std::string& name, std::string* skipped = nullptr);

// The WARN line for the first PATH directory or program left aside (`why`, from lookPath), once
// per process; nothing for an empty `why`.
void warnSkippedOnce(const std::string& why);

}  // namespace exec
