/*
 * Supplies the texts and expected durations shown around each benchmark, and the slots that
 * remember which benchmarks are enabled and why one came up short. BenchRuns::run takes the start
 * line and the duration from here, passes the slot's Shortfall to the benchmark, then calls
 * warnBench if a cause was noted. anyShort reads the same slots, so it is meaningful once the
 * benchmarks have run.
 */
#include "cmd/bench_runs.h"

#include <fmt/format.h>
#include <unistd.h>

#include "bench/cpu_memory.h"
#include "bench/direct_file.h"
#include "bench/disk.h"
#include "bench/network.h"
#include "exec/console.h"

namespace cmd {

const char* benchName(Bench b) {
  switch (b) {
    case Bench::CPU:
      return "CPU";
    case Bench::Memory:
      return "Mémoire";
    case Bench::Disk:
      return "Disque";
    case Bench::Network:
      return "Réseau";
  }
  return "";
}

std::string benchStartLine(Bench b, const config::Benchmarks& cfg) {
  std::string what;
  switch (b) {
    case Bench::CPU:
      what =
          fmt::format("sysbench, {} × {} s", bench::kSysbenchCPURuns, bench::kSysbenchCPUSeconds);
      break;
    case Bench::Memory:
      what = fmt::format("sysbench, {} Gio, quelques secondes", bench::kSysbenchMemoryGiB);
      break;
    case Bench::Disk:
      what = fmt::format("test direct de {} Mio, puis fio {} s", bench::directTestPlanMB(),
                         bench::kFioRuntimeSeconds);
      break;
    case Bench::Network: {
      const config::BenchTool& net = cfg.network_iperf3;
      what = fmt::format("iperf3 vers {}:{}, {} s, puis ping", net.server, net.port,
                         bench::iperfDurationSeconds(net.params));
      break;
    }
  }
  return fmt::format("      {} ({})…\n", benchName(b), what);
}

// The CPU and disk durations are literals here, while benchStartLine prints the bench constants: a
// change to those constants has to be carried over by hand. Memory returns 0 seconds, for which
// LiveLine shows the elapsed time without an expected one.
Expected benchExpected(Bench b, const config::Benchmarks& cfg) {
  switch (b) {
    case Bench::CPU:
      return {.seconds = 20};
    case Bench::Memory:
      return {};
    case Bench::Disk:
      return {.seconds = 30, .atLeast = true};  // fio's 30 s after the direct test
    case Bench::Network:
      // iperf3's duration, then one ping of at most a second.
      return {.seconds = bench::iperfDurationSeconds(cfg.network_iperf3.params) + 1};
  }
  return {};
}

void warnBench(Bench b, const bench::Shortfall& why, bool scored) {
  exec::say("WARN: Benchmark {} : {} ({})\n", benchName(b),
            scored ? "chiffres incomplets" : "aucun chiffre", why.detail());
}

// Keeps a reference to cfg, which must outlive this object. Slots are indexed by the enum's value,
// as in run(), and their number comes from kBenches, so a new Bench has to be added there too.
BenchRuns::BenchRuns(const config::Benchmarks& cfg)
    : cfg_(cfg), redraw_(redrawWanted(STDOUT_FILENO)) {
  slots_[static_cast<std::size_t>(Bench::CPU)].enabled = cfg.cpu_sysbench.enabled;
  slots_[static_cast<std::size_t>(Bench::Memory)].enabled = cfg.memory_sysbench.enabled;
  slots_[static_cast<std::size_t>(Bench::Disk)].enabled = cfg.disk_fio.enabled;
  slots_[static_cast<std::size_t>(Bench::Network)].enabled = cfg.network_iperf3.enabled;
}

bool BenchRuns::anyShort() const {
  for (const Slot& s : slots_) {
    // run() hands a Shortfall to disabled benchmarks as well, so a noted cause counts only when
    // the slot is enabled.
    if (s.enabled && !s.why.empty()) return true;
  }
  return false;
}

}  // namespace cmd
