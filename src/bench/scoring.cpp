/*
 * Reduces the benchmark results to one global score by dividing the CPU, memory, disk and network
 * figures by fixed amounts, weighting them together with the unscaled GPU score, and multiplying
 * the sum by 100. The overload without weights takes them from the global configuration and
 * forwards to the other, which logs before it sums.
 */
#include "bench/scoring.h"

#include <map>
#include <string>

#include "config/config.h"
#include "exec/debug_log.h"
#include "payload/trace_line.h"

namespace bench {
namespace {

double weight(const std::optional<std::map<std::string, double>>& weights, const char* key) {
  if (!weights) return 0;
  auto it = weights->find(key);
  return it == weights->end() ? 0 : it->second;
}

}  // namespace

double calculateScore(const payload::Hardware& hardware, const payload::Results& results) {
  return calculateScore(hardware, results, config::cfg.benchmarks.weights);
}

double calculateScore(const payload::Hardware&, const payload::Results& results,
                      const std::optional<std::map<std::string, double>>& weights) {
  // Halving the sum gives the mean of both CPU scores: 10 and 30 give 0.5 * 40 / 20 = 1.
  const double cpu = 0.5 * (results.cpu.score_single + results.cpu.score_multi) / 20;
  const double mem = results.memory.throughput_mib_s / 100;
  const double disk = results.disk.score / 10;
  const double net = results.network.score / 10;
  // A missing GPU score counts as 0, so its weight then adds nothing.
  const double gpu = results.gpu.score.value_or(0);

  // An absent table prints like an empty one.
  exec::debugf("Poids benchmarks : {}", weights ? payload::trace(*weights) : std::string("map[]"));
  exec::debugf("Scores normalisés : cpu={:.2f} mem={:.2f} disk={:.2f} net={:.2f}", cpu, mem, disk,
               net);
  return 100 * (weight(weights, "cpu") * cpu + weight(weights, "memory") * mem +
                weight(weights, "disk") * disk + weight(weights, "network") * net +
                gpu * weight(weights, "gpu"));
}

}  // namespace bench
