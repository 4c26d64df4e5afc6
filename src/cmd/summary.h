#pragma once
// The figures where the operator looks: a short table after the last stage.
#include <string>

#include "cmd/bench_runs.h"
#include "payload/records.h"

namespace cmd {

// One row per figure of each benchmark ("-" for a figure of 0), each benchmark's score and the
// global score, all with two decimals as in the document; a benchmark that gave nothing shows
// "-" and the reason in one word ("désactivé", "introuvable", ...).
std::string summaryTable(const payload::Results& results, const BenchRuns& runs);

}  // namespace cmd
