#include "bench/shortfall.h"

#include <string_view>

#include "exec/switches.h"
#include "exec/values.h"

namespace bench {
namespace {

constexpr std::size_t kMaxStderrChars = 160;

std::string withStep(const std::string& step, const std::string& detail) {
  return step.empty() ? detail : step + " : " + detail;
}

}  // namespace

std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = exec::trimSpace(text.substr(0, end));
    if (!line.empty()) {
      if (line.size() <= kMaxStderrChars) return std::string(line);
      std::size_t cut = kMaxStderrChars;
      // Never inside a UTF-8 sequence.
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      return std::string(line.substr(0, cut)) + "…";
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

void Shortfall::note(std::string word, std::string detail) {
  if (!detail_.empty()) return;
  word_ = std::move(word);
  detail_ = std::move(detail);
}

void noteToolFailure(Shortfall* s, const std::string& step, const std::string& tool,
                     const std::string& runnerError) {
  if (s == nullptr) return;
  std::string_view e = runnerError;
  // The runner's texts: "<cause>: <stderr>", the cause never holding ": " before the stderr
  // except in the lookup failures, recognised first.
  if (e.starts_with("exec: \"") ||
      (e.starts_with("fork/exec ") && e.find("no such file or directory") != std::string::npos)) {
    s->note("introuvable", withStep(step, tool + " introuvable"));
    return;
  }
  if (e.starts_with("context deadline exceeded")) {
    s->note("délai", withStep(step, "délai d'exécution dépassé pendant " + tool));
    return;
  }
  if (e.starts_with("context canceled")) {
    s->note("interrompu", withStep(step, tool + " interrompu"));
    return;
  }
  if (e.starts_with("exit status ")) {
    std::string_view rest = e.substr(std::string_view("exit status ").size());
    std::size_t colon = rest.find(": ");
    std::string code(rest.substr(0, colon));
    std::string err = colon == std::string_view::npos ? "" : firstLine(rest.substr(colon + 2));
    s->note("échec", withStep(step, tool + " a échoué (statut " + code + ")" +
                                        (err.empty() ? "" : " : " + err)));
    return;
  }
  if (e.starts_with("signal: ")) {
    std::string_view rest = e.substr(std::string_view("signal: ").size());
    s->note("échec", withStep(step, tool + " arrêté (signal " +
                                        std::string(rest.substr(0, rest.find(": "))) + ")"));
    return;
  }
  s->note("échec", withStep(step, tool + " : " + firstLine(e)));
}

void noteUnreadable(Shortfall* s, const std::string& step, const std::string& tool) {
  if (s == nullptr) return;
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
