// The runner's own cost per tool call: safeRun("true") against the same program started and
// waited for directly (posix_spawn, waitpid), in a child subreaper as the client is. The
// difference is what the runner adds to every call (pipes, polling, finding what the tool left).
// perf/runner_overhead.py runs this with and without thousands of other processes on the machine.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "exec/runner.h"

namespace {

void BM_SafeRunTrue(benchmark::State& state) {
  const auto ctx = exec::Context::withTimeout(std::chrono::hours(1));
  for (auto _ : state) {
    auto r = exec::safeRun(ctx, "true", {});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_SpawnTrue(benchmark::State& state) {
  const std::string program = exec::lookPath("true");
  char name[] = "true";
  char* argv[] = {name, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

BENCHMARK(BM_SafeRunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
