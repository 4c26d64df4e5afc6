#pragma once
// safeRun: the one way external tools are started.
#include <string>
#include <vector>

#include "exec/context.h"
#include "exec/result.h"

namespace exec {

// Runs `name` (looked up on PATH when it holds no slash) with `args`, no shell, standard input
// from /dev/null, and gives its complete standard output. Fails, with "<cause>: <stderr>", when
// the tool is missing, exits non-zero, is killed, prints more than 128 MiB on either stream, or
// ctx is done before or while it runs. Whatever is left of the child's process group is killed
// before the call returns, so no helper of the tool outlives it; in a child subreaper (the
// client is one), so are helpers that left the group for a session of their own. The child gets the
// client's environment without API_TOKEN, with TMPDIR set to the run's private directory when
// there is one (tool_temp_dir.h). The first PATH entry left aside as untrusted gives one WARN
// line per process. Under dryRun nothing starts: "DRY RUN OUTPUT".
Result<std::string> safeRun(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& args);

// The PATH lookup safeRun uses: only absolute PATH entries are searched, and as root only
// directories and programs no other user can change (owned by root or the effective user, not
// writable by group or others, at every level, links resolved). An empty text when nothing
// usable is found; `skipped`, when given and empty, receives why the first one was left aside.
std::string lookPath(const std::string& name, std::string* skipped = nullptr);

// "[a b c]": the list form of the "Exec:" trace.
std::string listText(const std::vector<std::string>& items);

}  // namespace exec
