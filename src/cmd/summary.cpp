/*
 * Builds the closing table as one string: each benchmark's figures and score become a row, printed
 * as one line per figure or reduced to a single line with a reason.
 */
#include "cmd/summary.h"

#include <fmt/format.h>

#include <vector>

#include "cmd/figures.h"

namespace cmd {
namespace {

// Zero, negative and NaN values all fail the test and show as "-".
std::string cell(double v) { return v > 0 ? fmt::format("{:.2f}", v) : "-"; }

struct Row {
  std::vector<Figure> figures;
  double score;
};

Row rowOf(Bench b, const payload::Results& r) {
  switch (b) {
    case Bench::CPU:
      return {figuresOf(r.cpu), r.cpu.score};
    case Bench::Memory:
      return {figuresOf(r.memory), r.memory.score};
    case Bench::Disk:
      return {figuresOf(r.disk), r.disk.score};
    case Bench::Network:
      return {figuresOf(r.network), r.network.score};
  }
  return {};
}

}  // namespace

std::string summaryTable(const payload::Results& results, const BenchRuns& runs) {
  std::string out = "Résumé des mesures :\n";
  out += fmt::format("  {:<10} {:<22} {:>12} {:>12}\n", "Benchmark", "Mesure", "Valeur", "Score");
  for (Bench b : kBenches) {
    const Row row = rowOf(b, results);
    const std::string& word = runs.why(b).word();
    if (!runs.enabled(b) || !anyAbove0(row.figures, row.score)) {
      // Being disabled wins over a recorded word; "aucun" is left for an enabled benchmark with
      // neither figures nor a word.
      const char* reason = !runs.enabled(b) ? "désactivé" : word.empty() ? "aucun" : word.c_str();
      out += fmt::format("  {:<10} - ({})\n", benchName(b), reason);
      continue;
    }
    bool first = true;
    for (const Figure& f : row.figures) {
      std::string line = fmt::format("  {:<10} {:<22} {:>12} {:>12}", first ? benchName(b) : "",
                                     f.label, cell(f.value), first ? cell(row.score) : "");
      // From the second figure on the score cell is blank, and its padding would trail.
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
      first = false;
    }
    if (!runs.why(b).empty()) out += fmt::format("  {:<10} chiffres incomplets ({})\n", "", word);
  }
  // 46 spans the first three columns and their gaps (10+1+22+1+12), so the total lands under
  // Score.
  out += fmt::format("  {:<46} {:>12.2f}\n", "Score global", results.global_score);
  return out;
}

}  // namespace cmd
