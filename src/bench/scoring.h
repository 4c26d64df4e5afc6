#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "exec/context.h"
#include "payload/records.h"

namespace bench {

// Gives the global score: 100 x the weighted sum of the normalised cpu, memory, disk, network
// and gpu components, weights looked up in cfg.benchmarks.weights (absent keys weigh 0). Traces
// the weights and the components; never fails. The hardware record is not consulted.
double calculateScore(const payload::Hardware& hardware, const payload::Results& results);
// The same with benchmarks.weights given.
double calculateScore(const payload::Hardware& hardware, const payload::Results& results,
                      const std::optional<std::map<std::string, double>>& weights);

}  // namespace bench
