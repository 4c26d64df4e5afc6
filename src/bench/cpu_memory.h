#pragma once
// CPU and memory speed measured with sysbench.
#include <string>
#include <string_view>

#include "bench/shortfall.h"
#include "config/config.h"
#include "exec/context.h"
#include "payload/records.h"

namespace re2 {
class RE2;
}

namespace bench {

// The CPU benchmark is two sysbench runs (one thread, then all of them) of this many seconds each.
inline constexpr int kSysbenchCPURuns = 2;
inline constexpr int kSysbenchCPUSeconds = 10;
// The memory run moves this many GiB in 1 KiB blocks.
inline constexpr int kSysbenchMemoryGiB = 1;

// "events per second:" and "total time:" of a CPU run, compiled once at start-up.
extern const re2::RE2 sysbenchEventsRegex;
extern const re2::RE2 sysbenchTimeRegex;

// One sysbench CPU run: events per second and total time in seconds, 0 where missing.
struct SysbenchCPURun {
  double events_per_sec = 0;
  double total_time_s = 0;
};

// A single-thread and a full-width sysbench CPU run. All zero when the benchmark is disabled
// (nothing is started); a failed run only zeroes its own figures, and `why` (when given) notes
// the cause.
payload::CPUResult runCPUBench(const exec::Context& ctx, Shortfall* why = nullptr);
// The same with the section benchmarks.cpu_sysbench given (only `enabled` acts).
payload::CPUResult runCPUBench(const exec::Context& ctx, const config::BenchTool& tool,
                               Shortfall* why = nullptr);

// Runs "sysbench cpu --threads=<threads> --time=<kSysbenchCPUSeconds> run" with `threads` exactly
// as given. Any runner error gives (0, 0); a run without an events figure is noted in `why` as
// well.
SysbenchCPURun runSysbenchCPU(const exec::Context& ctx, const std::string& threads,
                              Shortfall* why = nullptr);

// Reads the first "events per second:" and "total time: ...s" figures of a CPU run's output;
// a missing or malformed figure is 0.
SysbenchCPURun parseSysbenchCPU(std::string_view output);

// The multi-thread count: GOMAXPROCS as it is when set and non-empty, else nproc's trimmed
// output, else "4" when nproc fails.
std::string resolveThreadCount(const exec::Context& ctx);

// One sysbench memory run (1K blocks, 1G in total). Both fields zero when disabled (nothing
// is started), when the run fails or when no MiB figure can be read (then noted in `why`).
payload::MemResult runMemBench(const exec::Context& ctx, Shortfall* why = nullptr);
// The same with the section benchmarks.memory_sysbench given (only `enabled` acts).
payload::MemResult runMemBench(const exec::Context& ctx, const config::BenchTool& tool,
                               Shortfall* why = nullptr);

// The MiB/s figure of a memory run's output: the first "<n> MiB/sec", or only when there is
// none the "transferred: <n> MiB" figure; 0 when the chosen figure is missing or malformed.
double parseSysbenchMemory(std::string_view output);

}  // namespace bench
