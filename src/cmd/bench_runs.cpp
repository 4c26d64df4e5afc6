#include "cmd/bench_runs.h"

#include <fmt/format.h>
#include <unistd.h>

#include "bench/network.h"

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
      what = "sysbench, 2 × 10 s";
      break;
    case Bench::Memory:
      what = "sysbench, 1 Gio, quelques secondes";
      break;
    case Bench::Disk:
      what = "test direct de 1574 Mio, puis fio 30 s";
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

std::string benchWarnLine(Bench b, const bench::Shortfall& why, bool scored) {
  return fmt::format("WARN: Benchmark {} : {} ({})\n", benchName(b),
                     scored ? "chiffres incomplets" : "aucun chiffre", why.detail());
}

BenchRuns::BenchRuns(const config::Benchmarks& cfg)
    : cfg_(cfg), redraw_(redrawWanted(STDOUT_FILENO)) {
  slots_[static_cast<std::size_t>(Bench::CPU)].enabled = cfg.cpu_sysbench.enabled;
  slots_[static_cast<std::size_t>(Bench::Memory)].enabled = cfg.memory_sysbench.enabled;
  slots_[static_cast<std::size_t>(Bench::Disk)].enabled = cfg.disk_fio.enabled;
  slots_[static_cast<std::size_t>(Bench::Network)].enabled = cfg.network_iperf3.enabled;
}

bool BenchRuns::anyShort() const {
  for (const Slot& s : slots_) {
    if (s.enabled && !s.why.empty()) return true;
  }
  return false;
}

void BenchRuns::say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace cmd
