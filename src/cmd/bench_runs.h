#pragma once
// Stage 3 as the operator sees it: a line as each enabled benchmark starts, a WARN line for each
// one that gave no figure (or not all), and what the summary table and -strict need afterwards.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "bench/shortfall.h"
#include "cmd/figures.h"
#include "cmd/live_line.h"
#include "config/config.h"

namespace cmd {

enum class Bench { CPU, Memory, Disk, Network };
inline constexpr std::array kBenches = {Bench::CPU, Bench::Memory, Bench::Disk, Bench::Network};

// "CPU", "Mémoire", "Disque", "Réseau".
const char* benchName(Bench b);
// "      CPU (sysbench, 2 × 10 s)…": the benchmark, its tools and its expected duration.
std::string benchStartLine(Bench b, const config::Benchmarks& cfg);
// How long a benchmark should take, shown while it runs: 0 seconds when unknown, `atLeast` when
// a part of unknown length comes on top.
struct Expected {
  std::int64_t seconds = 0;
  bool atLeast = false;
};
Expected benchExpected(Bench b, const config::Benchmarks& cfg);
// Prints "WARN: Benchmark <name> : aucun chiffre (<cause>)", or "chiffres incomplets" when the
// benchmark still gave a score or some figure.
void warnBench(Bench b, const bench::Shortfall& why, bool scored);

class BenchRuns {
 public:
  explicit BenchRuns(const config::Benchmarks& cfg);

  // Runs one benchmark, `f(Shortfall*)`, between its start line and its WARN line; a disabled
  // one prints nothing.
  template <typename F>
  auto run(Bench b, F&& f) {
    Slot& s = slots_[static_cast<std::size_t>(b)];
    std::optional<LiveLine> start;
    if (s.enabled) {
      const Expected e = benchExpected(b, cfg_);
      start.emplace(benchStartLine(b, cfg_), e.seconds, e.atLeast, redraw_);
    }
    auto result = std::forward<F>(f)(&s.why);
    start.reset();
    if (s.enabled && !s.why.empty()) warnBench(b, s.why, anyFigure(result));
    return result;
  }

  bool enabled(Bench b) const { return slots_[static_cast<std::size_t>(b)].enabled; }
  const bench::Shortfall& why(Bench b) const { return slots_[static_cast<std::size_t>(b)].why; }
  // Some enabled benchmark lacks a figure.
  bool anyShort() const;

 private:
  struct Slot {
    bool enabled = false;
    bench::Shortfall why;
  };

  const config::Benchmarks& cfg_;
  const bool redraw_;
  std::array<Slot, kBenches.size()> slots_;
};

}  // namespace cmd
