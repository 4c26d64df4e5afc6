/*
 * Runs sysbench through exec::safeRun and turns its printed text into CPU and memory figures. Both
 * benchmarks go the same way: stop if disabled, start the tool, pick the figures out with regexes,
 * round them and return them as a payload record. A failed run or an unreadable rate shows up as
 * zeros, with a cause noted in the caller's Shortfall when one is given. The overloads without a
 * BenchTool pass on the section of the global config.
 */
#include "bench/cpu_memory.h"

#include <re2/re2.h>

#include <cstdlib>

#include "bench/tool_output.h"
#include "config/config.h"
#include "exec/runner.h"
#include "exec/values.h"

namespace bench {

// The captures take any run of digits and dots, so "1.2.3" matches too and parseDecimal has to
// judge it.
const re2::RE2 sysbenchEventsRegex(R"(events per second:\s+([\d\.]+))");
const re2::RE2 sysbenchTimeRegex(R"(total time:\s+([\d\.]+)s)");

namespace {

double firstFigure(std::string_view text, const re2::RE2& re) {
  std::string_view capture;
  return firstCapture(text, re, &capture) ? parseDecimal(capture) : 0;
}

}  // namespace

SysbenchCPURun parseSysbenchCPU(std::string_view output) {
  return {.events_per_sec = firstFigure(output, sysbenchEventsRegex),
          .total_time_s = firstFigure(output, sysbenchTimeRegex)};
}

SysbenchCPURun runSysbenchCPU(const exec::Context& ctx, const std::string& threads,
                              Shortfall* why) {
  auto out = exec::safeRun(
      ctx, "sysbench",
      {"cpu", "--threads=" + threads, "--time=" + std::to_string(kSysbenchCPUSeconds), "run"});
  if (!out) {
    noteToolFailure(why, "", "sysbench", out.fault());
    return {};
  }
  SysbenchCPURun run = parseSysbenchCPU(out.value());
  // A run that ends well but gives no rate is noted too, and keeps whatever total time was read.
  if (run.events_per_sec <= 0) noteUnreadable(why, "", "sysbench");
  return run;
}

std::string resolveThreadCount(const exec::Context& ctx) {
  const char* env = std::getenv("GOMAXPROCS");
  if (env != nullptr && *env != '\0') return env;
  auto out = exec::safeRun(ctx, "nproc", {});
  if (!out) return "4";
  return std::string(exec::trimSpace(out.value()));
}

payload::CPUResult runCPUBench(const exec::Context& ctx, Shortfall* why) {
  return runCPUBench(ctx, config::cfg.benchmarks.cpu_sysbench, why);
}

payload::CPUResult runCPUBench(const exec::Context& ctx, const config::BenchTool& tool,
                               Shortfall* why) {
  if (!tool.enabled) return {};
  // Each run has its own Shortfall, so the cause to report is picked after both have ended: the
  // single-thread one wins, and when both failed it goes without the "1 thread : " prefix.
  Shortfall singleWhy, multiWhy;
  const SysbenchCPURun s = runSysbenchCPU(ctx, "1", &singleWhy);
  const std::string threads = resolveThreadCount(ctx);
  const SysbenchCPURun m = runSysbenchCPU(ctx, threads, &multiWhy);
  if (why != nullptr && !singleWhy.empty()) {
    why->note(singleWhy.word(),
              multiWhy.empty() ? "1 thread : " + singleWhy.detail() : singleWhy.detail());
  } else if (why != nullptr && !multiWhy.empty()) {
    why->note(multiWhy.word(), threads + " threads : " + multiWhy.detail());
  }
  // The mean is taken over the unrounded rates and rounded once.
  const double mean = exec::round2(exec::averagePositive({s.events_per_sec, m.events_per_sec}));
  const double single = exec::round2(s.events_per_sec);
  const double multi = exec::round2(m.events_per_sec);
  // A failed run adds 0 s, so the duration then covers the other run alone.
  return {.events_per_sec = mean,
          .events_per_sec_single = single,
          .events_per_sec_multi = multi,
          .duration_s = exec::round2(s.total_time_s + m.total_time_s),
          .score = mean,
          .score_single = single,
          .score_multi = multi};
}

// In "1024.00 MiB transferred (5000.00 MiB/sec)" the first pattern passes over 1024.00, since
// "/sec" must follow the unit, and gives 5000.
double parseSysbenchMemory(std::string_view output) {
  const re2::RE2 rate(R"(([\d\.]+)\s+MiB/sec)");
  const re2::RE2 transferred(R"(transferred:\s+([\d\.]+)\s+MiB)");
  std::string_view capture;
  // A malformed rate gives 0: the transferred figure is only a fallback for a missing rate.
  if (firstCapture(output, rate, &capture)) return parseDecimal(capture);
  if (firstCapture(output, transferred, &capture)) return parseDecimal(capture);
  return 0;
}

payload::MemResult runMemBench(const exec::Context& ctx, Shortfall* why) {
  return runMemBench(ctx, config::cfg.benchmarks.memory_sysbench, why);
}

payload::MemResult runMemBench(const exec::Context& ctx, const config::BenchTool& tool,
                               Shortfall* why) {
  if (!tool.enabled) return {};
  auto out =
      exec::safeRun(ctx, "sysbench",
                    {"memory", "--memory-block-size=1K",
                     "--memory-total-size=" + std::to_string(kSysbenchMemoryGiB) + "G", "run"});
  if (!out) {
    noteToolFailure(why, "", "sysbench", out.fault());
    return {};
  }
  // The check below sees the rounded figure, so a rate that rounds to 0 counts as unreadable.
  const double figure = exec::round2(parseSysbenchMemory(out.value()));
  if (figure <= 0) noteUnreadable(why, "", "sysbench");
  return {.throughput_mib_s = figure, .score = figure};
}

}  // namespace bench
