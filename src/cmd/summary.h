#pragma once
// The figures where the operator looks: a short table after the last stage.
#include <string>

#include "cmd/bench_runs.h"
#include "payload/records.h"

namespace cmd {

// One row per figure of each benchmark ("-" for a figure of 0), each benchmark's score and the
// global score, all with two decimals. The document holds every figure already rounded to two
// decimals except the global score and the disk score of a run without a fio report (the mean of
// the direct rates, 150.015 for one): those two are rounded here for display only. A benchmark
// that measured something but not all adds "chiffres incomplets" and the reason in one word; one
// that gave nothing shows "-" and the reason ("désactivé", "introuvable", ...).
std::string summaryTable(const payload::Results& results, const BenchRuns& runs);

}  // namespace cmd
