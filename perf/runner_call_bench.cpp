// The runner's own cost per tool call: safeRun("true") against the same program started and
// waited for directly (posix_spawn, waitpid), in a child subreaper as the client is. Calls of the
// two kinds alternate and the median of the paired differences is what the runner adds to every
// call (pipes, polling, finding what the tool left), robust to a machine busy with other work.
// perf/runner_overhead.py runs this with and without thousands of other processes on the machine.
// Prints "safe_run_ms=<median> spawn_ms=<median> overhead_ms=<median difference>".
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exec/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto ctx = exec::Context::withTimeout(std::chrono::hours(1));
  const std::string program = exec::lookPath("true");
  char name[] = "true";
  char* args[] = {name, nullptr};
  std::vector<double> runs, spawns, diffs;
  for (int i = 0; i < pairs; ++i) {
    auto t = Clock::now();
    auto r = exec::safeRun(ctx, "true", {});
    const double run = msSince(t);
    if (!r.ok()) {
      std::fprintf(stderr, "safeRun: %s\n", r.error().c_str());
      return 1;
    }
    t = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    waitpid(pid, nullptr, 0);
    const double spawn = msSince(t);
    runs.push_back(run);
    spawns.push_back(spawn);
    diffs.push_back(run - spawn);
  }
  std::printf("safe_run_ms=%.4f spawn_ms=%.4f overhead_ms=%.4f\n", median(runs), median(spawns),
              median(diffs));
  return 0;
}
