// The client's own CPU time while safeRun waits on `sleep 5`: the wait must be in poll(), not a
// busy loop. Prints user+system CPU milliseconds of this process (children excluded).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "exec/runner.h"

namespace {

double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double g_cpu = -1;

void BM_SafeRunWaitsOnSleep(benchmark::State& state) {
  for (auto _ : state) {
    double before = cpuMs();
    auto r = exec::safeRun(exec::Context::withTimeout(std::chrono::seconds(60)), "sleep", {"5"});
    double used = cpuMs() - before;
    benchmark::DoNotOptimize(r);
    state.counters["client_cpu_ms"] = used;
    g_cpu = used;
  }
}

BENCHMARK(BM_SafeRunWaitsOnSleep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("client CPU while waiting 5 s on sleep: %.2f ms (target < 20 ms)\n", g_cpu);
  return 0;
}
