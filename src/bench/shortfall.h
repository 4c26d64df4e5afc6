#pragma once
// Why an enabled benchmark gave no figure, or only some: kept for the WARN line, the summary
// table and the -strict exit status.
#include <string>
#include <string_view>
#include <vector>

#include "exec/runner.h"

namespace bench {

class Shortfall {
 public:
  // Keeps the first cause noted: it is the one that explains the missing figures.
  void note(std::string word, std::string detail);
  bool empty() const { return detail_.empty(); }
  // One word for the summary table ("introuvable", "échec", "délai", ...).
  const std::string& word() const { return word_; }
  // The cause in a few words, for the WARN line.
  const std::string& detail() const { return detail_; }

 private:
  std::string word_;
  std::string detail_;
};

// Notes the failure of one run of `tool`, by its kind: not found, exit status with the first line
// of its standard error, killed, deadline reached, interrupted. `step` (may be empty) says which
// part of the benchmark had no figure.
void noteToolFailure(Shortfall* s, const std::string& step, const std::string& tool,
                     const exec::RunFailure& failure);

// Notes a run of `tool` whose output gave no figure (under dry run: the simulated run).
void noteUnreadable(Shortfall* s, const std::string& step, const std::string& tool);

// Notes a disk benchmark that found no directory of its own for its scratch files, naming the
// directories it refused (`refused`, in the order tried).
void noteNoPrivateDir(Shortfall* s, const std::vector<std::string>& refused);

}  // namespace bench
