/*
 * Checks the CPU and memory benchmarks at three levels. The parsers get captured or malformed
 * sysbench text directly; the run functions then start small shell scripts in place of sysbench
 * and nproc, which makes figures, exit codes and argument lists predictable; last, the real
 * sysbench runs if it is installed. The run functions read their switches from the configuration
 * and the thread count from GOMAXPROCS or nproc, so tests set these before calling them. A
 * disabled, failed or interrupted run shows up as zeros in the result, not as an error.
 */
#include "bench/cpu_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/stand_ins.h"
#include "config/scoped_config.h"
#include "exec/runner.h"
#include "payload/trace_line.h"
#include "support/helpers.h"

namespace {

using benchtest::BenchTest;
using benchtest::ScopedEnv;
using benchtest::StandIns;
using testsupport::fixture;
using Strings = std::vector<std::string>;

// Rate and time are searched for independently, so one can be found while the other is 0. Of the
// oversized figures, a 1 with 400 zeros does not fit a double at all, while 1e307 does fit but a
// hundred times that does not.
TEST(ParseSysbenchCPU, CapturedRunsAndMalformedOutput) {
  const struct {
    const char* name;
    std::string output;
    double events;
    double time;
  } kCases[] = {
      {"one thread", fixture("sysbench/cpu_1thread.txt"), 4010.55, 10.0003},
      {"all threads", fixture("sysbench/cpu_15threads.txt"), 46690.75, 10.0006},
      // A memory run has a total time but no event rate.
      {"memory run", fixture("sysbench/memory.txt"), 0, 0.1957},
      {"dry run", "DRY RUN OUTPUT", 0, 0},
      {"empty", "", 0, 0},
      // A malformed rate is 0 while the time of the same run is still read.
      {"two decimal points", "events per second: 1.2.3\ntotal time: 10.5s\n", 0, 10.5},
      {"only dots", "events per second: .\n", 0, 0},
      // \s crosses the line end; the first of two matches wins.
      {"figure on the next line", "events per second:\n   12.5\n", 12.5, 0},
      {"first match wins", "events per second: 1\nevents per second: 2\n", 1, 0},
      {"time without unit", "total time: 10.0003\n", 0, 0},
      {"no space after colon", "events per second:42\n", 0, 0},
      {"case-sensitive", "Events per second: 42\nTotal time: 1s\n", 0, 0},
      {"unanchored", "xxevents per second: 7yy total time: 3sz", 7, 3},
      {"run of digits beyond double", "events per second: 1" + std::string(400, '0') + "\n", 0, 0},
      // 1e307: rounded to two decimals it would be an infinity, which no payload can hold.
      {"figures beyond any measurement",
       "events per second: 1" + std::string(307, '0') + "\ntotal time: 1" + std::string(307, '0') +
           "s\n",
       0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bench::SysbenchCPURun run = bench::parseSysbenchCPU(c.output);
    EXPECT_EQ(run.events_per_sec, c.events);
    EXPECT_EQ(run.total_time_s, c.time);
  }
}

// The fallback depends on whether a rate was found, not on its value: a malformed rate still
// counts as found and gives 0. The rate also wins when the transferred line comes before it in the
// text.
TEST(ParseSysbenchMemory, RateThenTransferredFallback) {
  const struct {
    const char* name;
    std::string output;
    double want;
  } kCases[] = {
      {"captured run", fixture("sysbench/memory.txt"), 5214.65},
      {"only a transferred line", "transferred: 812.25 MiB\n", 812.25},
      // The first rate is malformed: zeros, even with a transferred line present.
      {"malformed rate", "1.2.3 MiB/sec\ntransferred: 812.25 MiB\n", 0},
      {"malformed transferred", "transferred: 8..1 MiB\n", 0},
      {"rate wins over transferred", "transferred: 1 MiB\n(2.5 MiB/sec)\n", 2.5},
      {"neither", "Total operations: 1048576\n", 0},
      {"dry run", "DRY RUN OUTPUT", 0},
      {"rate beyond any measurement", "(1" + std::string(307, '0') + " MiB/sec)\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bench::parseSysbenchMemory(c.output), c.want);
  }
}

// A stand-in sysbench whose single-thread and multi-thread runs print what the test wants.
void addSysbench(StandIns& tools, const std::string& single, const std::string& multi) {
  // The arguments arrive as "cpu --threads=N ...", so $2 is the thread option. Only a count of
  // exactly 1 selects the first branch; a multi-thread run resolved to one thread would print the
  // single-thread text too.
  tools.add("sysbench",
            "case \"$2\" in\n--threads=1) " + single + " ;;\n*) " + multi + " ;;\nesac");
}

class CPUBench : public BenchTest {};

// The times show why rounding comes last: 10.004 + 10.0049 = 20.0089 gives 20.01, while rounding
// each to 10.00 first would give 20.00. The combined rate is the mean, (1000.004 + 3999.996) / 2 =
// 2500.
TEST_F(CPUBench, CombinesBothRunsAndRoundsOnce) {
  StandIns tools;
  addSysbench(tools, "printf 'events per second: 1000.004\\n    total time:   10.004s\\n'",
              "printf 'events per second: 3999.996\\n    total time:   10.0049s\\n'");
  tools.add("nproc", "echo 15");
  // Differs from the 15 that nproc would print, so the recorded --threads=8 shows which source was
  // used.
  ScopedEnv procs("GOMAXPROCS", "8");
  config_->benchmarks.cpu_sysbench.enabled = true;

  payload::CPUResult r = bench::runCPUBench(exec::Context::background());

  EXPECT_EQ(r.events_per_sec, 2500.0);
  EXPECT_EQ(r.score, 2500.0);
  EXPECT_EQ(r.events_per_sec_single, 1000.0);
  EXPECT_EQ(r.score_single, 1000.0);
  EXPECT_EQ(r.events_per_sec_multi, 4000.0);
  EXPECT_EQ(r.score_multi, 4000.0);
  EXPECT_EQ(r.duration_s, 20.01);
  // GOMAXPROCS gives the thread count; nproc is not run.
  EXPECT_EQ(tools.calls(), (Strings{"sysbench|cpu|--threads=1|--time=10|run",
                                    "sysbench|cpu|--threads=8|--time=10|run"}));
}

// The failing run prints 999 before it exits, and that figure must not be used. The combined rate
// is then the multi-thread rate alone, not half of it, and the duration counts only the run that
// succeeded.
TEST_F(CPUBench, FailedSingleRunLeavesTheMultiRate) {
  StandIns tools;
  addSysbench(tools, "echo 'events per second: 999' ; exit 1",
              "printf 'events per second: 3210.556\\ntotal time: 10.0s\\n'");
  tools.add("nproc", "echo 6");
  ScopedEnv procs("GOMAXPROCS", std::nullopt);
  config_->benchmarks.cpu_sysbench.enabled = true;

  payload::CPUResult r = bench::runCPUBench(exec::Context::background());

  EXPECT_EQ(r.events_per_sec_single, 0);
  EXPECT_EQ(r.events_per_sec_multi, 3210.56);
  EXPECT_EQ(r.events_per_sec, 3210.56);
  EXPECT_EQ(r.score, 3210.56);
  EXPECT_EQ(r.duration_s, 10.0);
  // The order is part of the check: nproc is asked only after the single-thread run, and a failure
  // of that run does not stop the second.
  EXPECT_EQ(tools.calls(), (Strings{"sysbench|cpu|--threads=1|--time=10|run", "nproc",
                                    "sysbench|cpu|--threads=6|--time=10|run"}));
}

// The count stays text and goes into the argument as it is, which is why " x3 " comes back
// unchanged. If nproc fails, its output is ignored and "4" is used.
TEST_F(CPUBench, ResolveThreadCount) {
  const struct {
    const char* name;
    std::optional<std::string> gomaxprocs;
    std::string nproc;  // stand-in body
    std::string want;
    bool nprocRuns;
  } kCases[] = {
      {"GOMAXPROCS wins", "8", "echo 6", "8", false},
      {"GOMAXPROCS not trimmed nor checked", " x3 ", "echo 6", " x3 ", false},
      {"GOMAXPROCS empty", "", "echo 6", "6", true},
      {"nproc trimmed", std::nullopt, "printf '  6\\n\\n'", "6", true},
      {"nproc fails", std::nullopt, "echo 6; exit 1", "4", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandIns tools;
    tools.add("nproc", c.nproc);
    ScopedEnv procs("GOMAXPROCS", c.gomaxprocs);
    EXPECT_EQ(bench::resolveThreadCount(exec::Context::background()), c.want);
    // Counts recorded calls, so a needless nproc start is caught even if its answer is thrown
    // away.
    EXPECT_EQ(tools.calls().size(), c.nprocRuns ? 1u : 0u);
  }
}

// Score and throughput are the same figure, rounded to two decimals: 100.126 becomes 100.13. The
// argument list is the same in each case, as it does not depend on the thread count.
TEST_F(CPUBench, MemoryRunArgumentsAndFailure) {
  const struct {
    const char* name;
    std::string body;
    double want;
  } kCases[] = {
      {"captured output", "cat '" + testsupport::fixturePath("sysbench/memory.txt") + "'", 5214.65},
      {"only transferred", "echo 'transferred: 100.126 MiB'", 100.13},
      // The figure printed before a failing exit is not used.
      {"tool fails", "echo '(5214.65 MiB/sec)'; exit 2", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandIns tools;
    tools.add("sysbench", c.body);
    config_->benchmarks.memory_sysbench.enabled = true;
    payload::MemResult r = bench::runMemBench(exec::Context::background());
    EXPECT_EQ(r.throughput_mib_s, c.want);
    EXPECT_EQ(r.score, c.want);
    EXPECT_EQ(tools.calls(),
              Strings{"sysbench|memory|--memory-block-size=1K|--memory-total-size=1G|run"});
  }
}

// The scripts would deliver usable figures, so zeros together with an empty call list show that
// the switches are tested before any tool is started, nproc included.
TEST_F(CPUBench, DisabledStartsNothing) {
  StandIns tools;
  tools.add("sysbench", "echo 'events per second: 5'");
  tools.add("nproc", "echo 2");
  config_->benchmarks.cpu_sysbench.enabled = false;
  config_->benchmarks.memory_sysbench.enabled = false;
  const auto ctx = exec::Context::background();

  payload::CPUResult cpu = bench::runCPUBench(ctx);
  payload::MemResult mem = bench::runMemBench(ctx);

  // Comparing traces with those of a default result covers the fields together, without a separate
  // check for each.
  EXPECT_EQ(payload::trace(cpu), payload::trace(payload::CPUResult{}));
  EXPECT_EQ(payload::trace(mem), payload::trace(payload::MemResult{}));
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(CPUBench, DryRunGivesZeros) {
  // With the variable unset, the thread count has to come from the nproc command, which a dry run
  // answers with placeholder text.
  ScopedEnv procs("GOMAXPROCS", std::nullopt);
  config_->benchmarks.cpu_sysbench.enabled = true;
  config_->benchmarks.memory_sysbench.enabled = true;
  exec::dryRun = true;
  const auto ctx = exec::Context::background();

  EXPECT_EQ(payload::trace(bench::runCPUBench(ctx)), payload::trace(payload::CPUResult{}));
  EXPECT_EQ(payload::trace(bench::runMemBench(ctx)), payload::trace(payload::MemResult{}));
  // The placeholder text itself becomes the thread count.
  EXPECT_EQ(bench::resolveThreadCount(ctx), "DRY RUN OUTPUT");
}

// The real tool, on this machine.
class RealSysbench : public BenchTest {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests below can rely on the
  // tool being there.
  void SetUp() override {
    BenchTest::SetUp();
    if (exec::lookPath("sysbench").empty()) GTEST_SKIP() << "sysbench is not installed";
    config_->benchmarks.cpu_sysbench.enabled = true;
    config_->benchmarks.memory_sysbench.enabled = true;
  }
  // As a member, it keeps the variable unset for the whole test, so nproc decides the thread count
  // whatever the caller's environment says.
  ScopedEnv procs_{"GOMAXPROCS", std::nullopt};
};

TEST_F(RealSysbench, BothCPURunsAndTheMemoryRunGiveFigures) {
  const auto ctx = exec::Context::background();
  payload::CPUResult cpu = bench::runCPUBench(ctx);
  payload::MemResult mem = bench::runMemBench(ctx);

  EXPECT_GT(cpu.events_per_sec_single, 0);
  EXPECT_GT(cpu.events_per_sec_multi, 0);
  EXPECT_GT(cpu.events_per_sec, 0);
  EXPECT_EQ(cpu.score, cpu.events_per_sec);
  EXPECT_GE(cpu.duration_s, 19.0);  // two runs of --time=10
  // With a single processor online, more threads cannot be expected to raise the rate, so the
  // comparison is left out there.
  if (sysconf(_SC_NPROCESSORS_ONLN) > 1) {
    EXPECT_GT(cpu.events_per_sec_multi, cpu.events_per_sec_single);
  }
  EXPECT_GT(mem.throughput_mib_s, 0);
  EXPECT_EQ(mem.score, mem.throughput_mib_s);
}

// Both benchmarks share one deadline, counted from the creation of the context. The CPU run uses
// it up, so the memory run gets a context that has already expired and must return without
// waiting.
TEST_F(RealSysbench, DeadlineDuringARunGivesZerosPromptly) {
  constexpr auto kDeadline = std::chrono::seconds(2);
  // Taken before the context is created, so the measured time includes the full two seconds of the
  // deadline.
  const auto start = std::chrono::steady_clock::now();
  const auto ctx = exec::Context::withTimeout(kDeadline);

  payload::CPUResult cpu = bench::runCPUBench(ctx);
  payload::MemResult mem = bench::runMemBench(ctx);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  // Zeros here mean that a run cut short contributes nothing, not even a partial rate or the time
  // it had taken so far.
  EXPECT_EQ(payload::trace(cpu), payload::trace(payload::CPUResult{}));
  EXPECT_EQ(payload::trace(mem), payload::trace(payload::MemResult{}));
  // The single-thread run was under way at the deadline (it lasts ten seconds), and nothing
  // after it waits: a generous bound, this is about behaviour, not speed.
  EXPECT_GE(took.count(), 1.5);
  EXPECT_LT(took.count(), 2.0 + 3.0);
}

}  // namespace
