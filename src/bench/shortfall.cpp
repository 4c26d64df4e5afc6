/*
 * Turns the ways a benchmark can come up short into a short French word and a fuller cause, both
 * stored in a Shortfall. The note functions format a tool failure, an unreadable output or refused
 * scratch directories, and end in Shortfall::note, which keeps the first cause. They accept a null
 * Shortfall and then do nothing.
 */
#include "bench/shortfall.h"

#include "exec/switches.h"

namespace bench {
namespace {

// With step "lecture" and detail "fio introuvable" this gives "lecture : fio introuvable"; an
// empty step leaves the detail alone.
std::string withStep(const std::string& step, const std::string& detail) {
  return step.empty() ? detail : step + " : " + detail;
}

}  // namespace

void Shortfall::note(std::string word, std::string detail) {
  // A non-empty detail_ marks the object as taken, the same test as empty(); a cause noted with an
  // empty detail would not hold the place.
  if (!detail_.empty()) return;
  word_ = std::move(word);
  detail_ = std::move(detail);
}

void noteToolFailure(Shortfall* s, const std::string& step, const std::string& tool,
                     const exec::RunFailure& failure) {
  if (s == nullptr) return;
  const std::string& err = failure.stderrLine;
  switch (failure.kind) {
    case exec::FailureKind::NotFound:
      s->note("introuvable", withStep(step, tool + " introuvable"));
      return;
    case exec::FailureKind::Deadline:
      s->note("délai", withStep(step, "délai d'exécution dépassé pendant " + tool));
      return;
    case exec::FailureKind::Interrupted:
      s->note("interrompu", withStep(step, tool + " interrompu"));
      return;
    case exec::FailureKind::ExitStatus:
      s->note("échec", withStep(step, tool + " a échoué (statut " + std::to_string(failure.code) +
                                          ")" + (err.empty() ? "" : " : " + err)));
      return;
    case exec::FailureKind::Signal:
      s->note("échec",
              withStep(step, tool + " arrêté (signal " + exec::signalText(failure.code) + ")"));
      return;
    default:
      break;
  }
  // Kinds without a case of their own are described by the runner's cause text.
  s->note("échec", withStep(step, tool + " : " + failure.cause + (err.empty() ? "" : ": " + err)));
}

void noteUnreadable(Shortfall* s, const std::string& step, const std::string& tool) {
  if (s == nullptr) return;
  // A simulated run yields no real output, so the missing figure is not blamed on the tool.
  if (exec::dryRun) {
    s->note("simulé", withStep(step, "exécution simulée (-dry-run)"));
    return;
  }
  s->note("illisible", withStep(step, "sortie de " + tool + " illisible"));
}

void noteNoPrivateDir(Shortfall* s, const std::vector<std::string>& refused) {
  if (s == nullptr) return;
  std::string dirs;
  for (const std::string& d : refused) dirs += (dirs.empty() ? "" : ", ") + d;
  s->note("refusé", "aucun dossier privé pour les fichiers de test" +
                        (dirs.empty() ? std::string() : ", refusés : " + dirs));
}

}  // namespace bench
