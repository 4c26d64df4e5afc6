#include "cmd/summary.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace cmd {
namespace {

struct Figure {
  const char* label;
  double value;
};

std::string cell(double v) { return v > 0 ? fmt::format("{:.2f}", v) : "-"; }

std::vector<Figure> figuresOf(Bench b, const payload::Results& r) {
  switch (b) {
    case Bench::CPU:
      return {{"événements/s 1 thread", r.cpu.events_per_sec_single},
              {"événements/s multi", r.cpu.events_per_sec_multi}};
    case Bench::Memory:
      return {{"débit Mio/s", r.memory.throughput_mib_s}};
    case Bench::Disk:
      return {{"lecture Mo/s", r.disk.read_mb_s},
              {"écriture Mo/s", r.disk.write_mb_s},
              {"IOPS lecture", r.disk.iops_read},
              {"IOPS écriture", r.disk.iops_write},
              {"latence ms", r.disk.latency_ms}};
    case Bench::Network:
      return {{"montée Mbit/s", r.network.upload_mbps},
              {"descente Mbit/s", r.network.download_mbps},
              {"ping ms", r.network.ping_ms}};
  }
  return {};
}

double scoreOf(Bench b, const payload::Results& r) {
  switch (b) {
    case Bench::CPU:
      return r.cpu.score;
    case Bench::Memory:
      return r.memory.score;
    case Bench::Disk:
      return r.disk.score;
    case Bench::Network:
      return r.network.score;
  }
  return 0;
}

}  // namespace

std::string summaryTable(const payload::Results& results, const BenchRuns& runs) {
  std::string out = "Résumé des mesures :\n";
  out += fmt::format("  {:<10} {:<22} {:>12} {:>12}\n", "Benchmark", "Mesure", "Valeur", "Score");
  for (Bench b : kBenches) {
    const double score = scoreOf(b, results);
    if (!runs.enabled(b) || score <= 0) {
      const std::string& word = runs.why(b).word();
      const char* reason = !runs.enabled(b) ? "désactivé" : word.empty() ? "aucun" : word.c_str();
      out += fmt::format("  {:<10} - ({})\n", benchName(b), reason);
      continue;
    }
    bool first = true;
    for (const Figure& f : figuresOf(b, results)) {
      std::string line =
          fmt::format("  {:<10} {:<22} {:>12} {:>12}", first ? benchName(b) : "", f.label,
                      cell(f.value), first ? fmt::format("{:.2f}", score) : "");
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
      first = false;
    }
  }
  out += fmt::format("  {:<46} {:>12.2f}\n", "Score global", results.global_score);
  return out;
}

}  // namespace cmd
