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
// client's environment without API_TOKEN. Under dryRun nothing starts: "DRY RUN OUTPUT".
Result<std::string> safeRun(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& args);

// The PATH lookup safeRun uses: only absolute PATH entries are searched. An empty text when
// nothing executable is found.
std::string lookPath(const std::string& name);

// "[a b c]": the list form of the "Exec:" trace.
std::string listText(const std::vector<std::string>& items);

}  // namespace exec
