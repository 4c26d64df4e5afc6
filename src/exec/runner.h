#pragma once
// safeRun: the one way external tools are started.
#include <string>
#include <utility>
#include <vector>

#include "exec/context.h"
#include "exec/path_lookup.h"  // lookPath, for callers that check a tool is there
#include "exec/result.h"

namespace exec {

// Why a tool gave no output, in the error's kind: NotFound (no such program on PATH, or at the
// path given), ExitStatus (a non-zero status, `code`), Signal (a signal, `code`, ended it),
// Deadline (the run's deadline passed before or while it ran), Interrupted (the run was
// interrupted, or its context cancelled), Other (it could not be started or waited for, or
// flooded a stream). errnum is that of a failed start or wait.
using FailureKind = base::ErrorKind;

struct RunFailure : base::Error {
  int code = 0;            // the exit status or the signal number
  std::string cause;       // the error's text without the standard error ("exit status 2")
  std::string stderrLine;  // the first non-blank line of its standard error, cut to fit a line
  // A tool that exited non-zero: its standard output, where some report their error (iperf3 -J).
  std::string output;
};

// safeRun's outcome: the output, or the failure (fault()) whose text is "<cause>: <stderr>".
using RunResult = base::Result<std::string, RunFailure>;

// Runs `name` (looked up on PATH when it holds no slash) with `args`, no shell, standard input
// from /dev/null, and gives its complete standard output. Fails, with "<cause>: <stderr>" and a
// failure kind, when the tool is missing, exits non-zero, is killed, prints more than 128 MiB on
// either stream, cannot be waited for (a poll error: kind Other, "poll: <error>"), or ctx is done
// before or while it runs. Whatever is left of the child's process group is killed before the
// call returns or an exception leaves it, so no helper of the tool outlives it; in a child
// subreaper (the client is one), so are helpers that left the group for sessions of their own,
// and theirs in turn. A process that SIGKILL does not end (stuck in the kernel) is waited for
// until the deadline or an interruption (a moment, without a deadline), then left with a trace
// line. The child gets the client's environment without API_TOKEN, with TMPDIR set to the run's
// private directory when there is one (tool_temp_dir.h). The first PATH entry left aside as
// untrusted gives one WARN line per process. Under dryRun nothing starts: "DRY RUN OUTPUT".
RunResult safeRun(const Context& ctx, const std::string& name,
                  const std::vector<std::string>& args);

// "killed", "segmentation fault": a signal's description as the error texts give it.
std::string signalText(int sig);

}  // namespace exec
