#include "cmd/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench/cpu_memory.h"
#include "bench/disk.h"
#include "bench/network.h"
#include "bench/scoring.h"
#include "bench_version.h"
#include "cmd/bench_runs.h"
#include "cmd/config_check.h"
#include "cmd/options.h"
#include "cmd/run_lock.h"
#include "cmd/run_scope.h"
#include "cmd/status.h"
#include "cmd/summary.h"
#include "config/config.h"
#include "deliver/outbox.h"
#include "deliver/persist.h"
#include "deliver/state.h"
#include "deliver/submit.h"
#include "exec/console.h"
#include "exec/context.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/progress.h"
#include "exec/runner.h"
#include "exec/switches.h"
#include "inventory/audio.h"
#include "inventory/cpu.h"
#include "inventory/devices.h"
#include "inventory/memory.h"
#include "inventory/network.h"
#include "inventory/os.h"
#include "inventory/raw_capture.h"
#include "inventory/sensors.h"
#include "inventory/shares.h"
#include "inventory/storage.h"
#include "payload/json_writer.h"
#include "payload/records.h"
#include "payload/time_text.h"
#include "payload/trace_line.h"
#include "platform/machine_id.h"

namespace cmd {
namespace {

constexpr const char* kScriptVersion = "1.6.6";
constexpr const char* kClientVersion = BENCH_VERSION;

// A collector or benchmark never stops the run: an unexpected exception becomes a trace line
// and the zero record. Running out of memory is not a failed source: it goes on to main.
template <typename F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw;  // out of memory ends the run (main)
  } catch (const std::exception& e) {
    exec::debugf("{} : exception inattendue : {}", what, e.what());
  } catch (...) {
    exec::debugf("{} : exception inattendue", what);
  }
  return {};
}

template <typename T, typename F>
T collect(const char* before, const char* after, F&& f) {
  exec::debugf("{}", before);
  T value = guarded(before, std::forward<F>(f));
  exec::debugf("{}{}", after, payload::trace(value));
  return value;
}

// One collector or benchmark: traced before and after, its record stored in one member.
template <typename Record, typename... Args>
struct Step {
  const char* before;
  const char* after;
  std::function<void(const char* before, const char* after, Record&, Args...)> run;
};
using InventoryStep = Step<payload::Hardware, const exec::Context&>;
using BenchmarkStep = Step<payload::Results, BenchRuns&, const exec::Context&>;

template <typename T, typename F>
auto into(T payload::Hardware::* member, F collector) {
  return
      [=](const char* before, const char* after, payload::Hardware& hw, const exec::Context& ctx) {
        hw.*member = collect<T>(before, after, [&] { return collector(ctx); });
      };
}

// A benchmark runs between its start line and its WARN line (BenchRuns).
template <typename T, typename F>
auto into(Bench which, T payload::Results::* member, F benchmark) {
  return [=](const char* before, const char* after, payload::Results& results, BenchRuns& benches,
             const exec::Context& ctx) {
    results.*member = collect<T>(before, after, [&] {
      return benches.run(which, [&](bench::Shortfall* why) { return benchmark(ctx, why); });
    });
  };
}

using H = payload::Hardware;
using R = payload::Results;
using bench::Shortfall;
using exec::Context;

// Stage 2, in the order of the run.
const InventoryStep kInventory[] = {
    {"[2/6] Début collecte CPU", "[2/6] Détails CPU: ",
     into(&H::cpu, [](const Context& c) { return inventory::collectCPUInfo(c); })},
    {"[2/6] Début collecte RAM", "[2/6] Détails RAM: ",
     into(&H::ram, [](const Context& c) { return inventory::collectRAMInfo(c); })},
    {"[2/6] Début collecte GPU", "[2/6] Détails GPU: ",
     into(&H::gpu, [](const Context& c) { return inventory::collectGPUInfo(c); })},
    {"[2/6] Début collecte stockage", "[2/6] Détails stockage: ",
     into(&H::storage, [](const Context& c) { return inventory::collectStorageInfo(c); })},
    {"[2/6] Début collecte PCI devices", "[2/6] Détails PCI: ",
     into(&H::pci_devices, [](const Context& c) { return inventory::collectPCIDevices(c); })},
    {"[2/6] Début collecte USB devices", "[2/6] Détails USB: ",
     into(&H::usb_devices, [](const Context& c) { return inventory::collectUSBDevices(c); })},
    {"[2/6] Début collecte partages réseau", "[2/6] Détails partages réseau: ",
     into(&H::network_shares, [](const Context& c) { return inventory::collectNetworkShares(c); })},
    {"[2/6] Début collecte interfaces réseau", "[2/6] Détails réseau: ",
     into(&H::network, [](const Context& c) { return inventory::collectNetworkInfo(c); })},
    {"[2/6] Début collecte carte mère", "[2/6] Détails carte mère: ",
     into(&H::motherboard, [](const Context& c) { return inventory::collectMotherboardInfo(c); })},
    {"[2/6] Début collecte OS", "[2/6] Détails OS: ",
     into(&H::os, [](const Context& c) { return inventory::collectOSInfo(c); })},
    {"[2/6] Début collecte capteurs", "[2/6] Détails capteurs: ",
     into(&H::sensors, [](const Context& c) { return inventory::collectSensors(c); })},
    {"[2/6] Début collecte audio", "[2/6] Détails audio: ",
     into(&H::audio, [](const Context& c) { return inventory::collectAudioInfo(c); })},
};

// Stage 3, in the order of the run.
const BenchmarkStep kBenchmarks[] = {
    {"[3/6] Benchmark CPU démarré", "[3/6] Résultat CPU: ",
     into(Bench::CPU, &R::cpu,
          [](const Context& c, Shortfall* why) { return bench::runCPUBench(c, why); })},
    {"[3/6] Benchmark mémoire démarré", "[3/6] Résultat mémoire: ",
     into(Bench::Memory, &R::memory,
          [](const Context& c, Shortfall* why) { return bench::runMemBench(c, why); })},
    {"[3/6] Benchmark disque démarré", "[3/6] Résultat disque: ",
     into(Bench::Disk, &R::disk,
          [](const Context& c, Shortfall* why) { return bench::runDiskBench(c, why); })},
    {"[3/6] Benchmark réseau démarré", "[3/6] Résultat réseau: ",
     into(Bench::Network, &R::network,
          [](const Context& c, Shortfall* why) { return bench::runNetBench(c, why); })},
};

// Writes the document to the standard output -json kept aside (`out`, invalid when there was
// none). Gives the error text of a failed write; a reader that went away (a closed pipe) is no
// failure: it changes nothing for the run.
std::string writeDocument(const exec::Fd& out, const std::string& body) {
  if (!out.valid()) return exec::sysError("write", "stdout", EBADF);
  exec::Status st = exec::writeAll(out.get(), body, "stdout");
  // The line end on its own: the document is not copied for one byte.
  if (st) st = exec::writeAll(out.get(), "\n", "stdout");
  return st || st.fault().errnum == EPIPE ? std::string() : st.error();
}

// Stage 1's work: false, after its FATAL line, for a configuration that cannot be decoded and
// for one a send could not use (fail closed: nothing is collected for a document that could not
// be sent, or only with the build's test token). The run then ends with status 1.
bool loadConfigOrSay(const Options& opts) {
  config::Provenance provenance;
  if (auto st = config::loadConfig(loadRequest(opts), &provenance); !st) {
    exec::say("FATAL: Erreur chargement config: {}\n", st.error());
    return false;
  }
  if (exec::dryRun || opts.listQueued || opts.status) return true;
  if (auto st = checkSendSettings(config::cfg.backend, provenance.fileToWrite()); !st) {
    exec::say("FATAL: {}\n", st.error());
    return false;
  }
  return true;
}

// Under -json standard output carries the document alone: every other line, whoever prints it,
// goes to standard error through descriptor 1. Gives the standard output kept for the document.
exec::Fd setDocumentAside() {
  std::fflush(stdout);
  exec::Fd out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  dup2(STDERR_FILENO, STDOUT_FILENO);
  return out;
}

// The copy, after the send; a document the backend refused for good is no longer kept anywhere
// else, so its line names the copy.
void saveCopy(const std::string& body, const deliver::SendReport& sent) {
  const std::string path = deliver::persistPayload(body, config::cfg.payload, config::cfg.logging);
  if (!path.empty()) {
    exec::say("INFO: Payload enregistré dans {}\n", path);
  }
  if (sent.fate == deliver::Fate::Dropped) {
    exec::say(
        "WARN: Payload refusé par le backend ({}, clé {}), retiré de la file d'attente ; copie : "
        "{}\n",
        deliver::outcomeText(sent.last), sent.key, path.empty() ? std::string("aucune") : path);
  }
}

// What -send-queued -json prints: the outbox it read and what the round did.
struct QueueSummary {
  std::string outbox;
  std::int64_t delivered = 0;
  std::int64_t dropped = 0;
  std::int64_t queued = 0;
  static constexpr auto fields() {
    using T = QueueSummary;
    return std::tuple{payload::Field{"outbox", &T::outbox},
                      payload::Field{"delivered", &T::delivered},
                      payload::Field{"dropped", &T::dropped}, payload::Field{"queued", &T::queued}};
  }
};

// -list-queued's lines: the outbox, then one line per document, oldest first.
void printListing(const deliver::QueueListing& l) {
  exec::say("INFO: file d'attente {} : {} payload(s) en attente\n", l.outbox, l.documents.size());
  for (const auto& d : l.documents) {
    exec::say("{} {} {} {}\n", d.collected_at, d.key, d.bytes, d.file);
  }
}

// -send-queued, -list-queued and -status, once the configuration is loaded: the outbox alone.
int runQueue(const Options& opts, const exec::Fd& documentOut) {
  const auto& cfg = config::cfg;
  std::size_t left = 0;
  std::optional<std::string> json;
  if (opts.status) {
    std::string state;
    left = showStatus(cfg.payload.dir, opts.json, state);
    if (opts.json) json = std::move(state);
  } else if (opts.listQueued) {
    const deliver::QueueListing listing = deliver::listQueued(cfg.payload.dir);
    left = listing.unusable ? std::max<std::size_t>(listing.documents.size(), 1)
                            : listing.documents.size();
    if (opts.json) {
      // Texts and integers only: the writer cannot fail on them.
      json = payload::JsonWriter::write(listing).value_or({});
    } else {
      printListing(listing);
    }
  } else {
    exec::Context ctx = exec::Context::withTimeoutSeconds(cfg.runtime.max_total_runtime_s);
    const deliver::QueueReport sent = deliver::sendQueued(cfg.backend, cfg.payload.dir, ctx);
    ctx.cancel();
    if (!exec::dryRun) deliver::updateState(cfg.payload.dir, std::nullopt, /*create=*/false);
    left = sent.unusable ? std::max<std::size_t>(sent.queued, 1) : sent.queued;
    if (opts.json) {
      json = payload::JsonWriter::write(
                 QueueSummary{
                     .outbox = sent.outbox,
                     .delivered = static_cast<std::int64_t>(sent.round.delivered),
                     .dropped = static_cast<std::int64_t>(sent.round.dropped),
                     .queued = static_cast<std::int64_t>(sent.queued),
                 })
                 .value_or({});
    }
  }
  if (json) {
    if (const std::string error = writeDocument(documentOut, *json); !error.empty()) {
      exec::say("FATAL: liste non écrite sur la sortie standard ({})\n", error);
      return 1;
    }
  }
  if (const int sig = exec::interruptSignal(); sig != 0) {
    exec::say("WARN: exécution interrompue (signal {})\n", sig);
    return 128 + sig;
  }
  // -status answers with its status whatever -strict says: that is what it is asked for.
  return (opts.strict || opts.status) && left > 0 ? 3 : 0;
}

// The status -strict gives once the send is over: 3 when the document was not delivered (3 wins),
// 4 when a benchmark gave no figure or not all, 128+n when signal n interrupted the send.
int strictStatus(const deliver::SendReport& sent, const BenchRuns& benches) {
  if (const int sig = exec::interruptSignal(); sig != 0) return 128 + sig;
  if (sent.fate != deliver::Fate::Delivered && sent.fate != deliver::Fate::NotSent) return 3;
  return benches.anyShort() ? 4 : 0;
}

// Help, a bad command line or the version: answered without a run.
std::optional<int> answeredByTheCommandLine(const ParseOutcome& parsed) {
  if (parsed.exitStatus >= 0) {
    // Asked-for help is the answer, on standard output; a bad command line is an error.
    if (parsed.exitStatus == 0) {
      exec::say("{}", exec::TextBlock{parsed.diagnostics});
    } else {
      exec::sayError("{}\n{}", parsed.error, exec::TextBlock{parsed.diagnostics});
    }
    return parsed.exitStatus;
  }
  if (parsed.options.version) {
    exec::say("bench-client {}\n", kClientVersion);
    return 0;
  }
  return std::nullopt;
}

// Stage 5: the document, serialised once; nothing, after its FATAL line, for one that cannot be
// serialised (the run then ends with status 1).
std::optional<std::string> serialiseOrSay(payload::Hardware hw, const payload::Results& results,
                                          const std::string& collectedAt) {
  // Under -debug both raw maps carry the marker; with capture on they are the same map.
  payload::TextMap raw = hw.raw_info.value_or(payload::TextMap{});
  if (exec::debug) {
    raw["debug"] = "active";
    if (hw.raw_info) (*hw.raw_info)["debug"] = "active";
  }
  payload::FinalPayload doc{
      .device_identifier = hw.os.hostname,
      .bench_script_version = kScriptVersion,
      .bench_client_version = kClientVersion,
      .hardware = std::move(hw),
      .results = results,
      .raw_info = std::move(raw),
      .machine_id = platform::machineId(),
      .collected_at = collectedAt,
  };
  auto body = payload::JsonWriter::write(doc);
  if (!body) {
    exec::say("FATAL: JSON error: {}\n", body.error());
    return std::nullopt;
  }
  return std::move(body).value();
}

// Takes the run lock; when another run holds it, says so and gives false.
bool tookTheLock(RunScope& scope, const Options& opts) {
  const RunLock& lock = scope.lock();
  if (!lock.busy) return true;
  const std::string holder = lock.holder > 0 ? std::to_string(lock.holder) : std::string("inconnu");
  // A send meeting a run is no fault: the run sends the outbox itself (and 75 counts as success
  // for the send unit), so it must not reach alerts on errors.
  if (opts.sendQueued) {
    exec::say("NOTICE: une exécution est en cours (pid {}) : elle envoie la file d'attente\n",
              holder);
  } else {
    exec::say("FATAL: une autre exécution est en cours (pid {})\n", holder);
  }
  return false;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const ParseOutcome parsed = parseOptions(args);
  if (const auto status = answeredByTheCommandLine(parsed)) return *status;
  const Options& opts = parsed.options;
  exec::debug = opts.debug;
  exec::dryRun = opts.dryRun;
  const exec::Fd documentOut = opts.json ? setDocumentAside() : exec::Fd();
  exec::prefixJournalPriorities();
  exec::setColour(exec::colourWanted(STDOUT_FILENO));
  // Whatever way the run leaves from here on, the scope releases what it took.
  RunScope scope;
  // A check runs beside a run as well: no lock, nothing started.
  if (opts.checkConfig) return checkConfig(opts);
  // A listing or the status changes nothing: it need not wait for a run.
  if (!opts.listQueued && !opts.status && !tookTheLock(scope, opts)) {
    return 75;  // EX_TEMPFAIL: try again later
  }

  // Interrupted by SIGINT/SIGTERM: the run stops at the next step, the scope cleaning up. Before
  // the send nothing is sent or saved; during it, a document the backend has not taken is queued
  // in the outbox for the next run, and no copy is written.
  auto interrupted = [&]() -> bool { return exec::interruptSignal() != 0; };
  auto stopOnSignal = [&]() -> int {
    int sig = exec::interruptSignal();
    exec::say("WARN: exécution interrompue (signal {})\n", sig);
    return 128 + sig;
  };

  const bool queueOnly = opts.sendQueued || opts.listQueued || opts.status;
  if (!queueOnly) exec::say("[1/6] Configuration...\n");
  if (!loadConfigOrSay(opts)) return 1;
  if (queueOnly) return runQueue(opts, documentOut);
  exec::printProgress(1, 6, "Configuration", "OK");
  exec::debugf("Configuration complète : {}", payload::trace(config::cfg));
  if (interrupted()) return stopOnSignal();

  if (!exec::dryRun) {
    if (auto made = scope.makeScratch(); !made) {
      exec::say("WARN: pas de dossier temporaire privé pour les outils ({})\n", made.error());
    }
  }

  const auto& cfg = config::cfg;
  const exec::Context& ctx = scope.startDeadline(cfg.runtime.max_total_runtime_s);

  exec::say("[2/6] Collecte informations système...\n");
  // The time of measurement: a document sent days later still tells when it was taken.
  const std::string collectedAt = payload::utcSeconds(std::time(nullptr));
  payload::Hardware hw;
  for (const auto& step : kInventory) {
    step.run(step.before, step.after, hw, ctx);
    if (interrupted()) return stopOnSignal();
  }
  if (cfg.logging.capture_raw_output) {
    hw.raw_info = guarded("collectRawInfo", [&] {
      return inventory::collectRawInfo(
          ctx, cfg.raw_info.include.value_or(std::vector<std::string>{}), cfg.raw_info.max_size_kb);
    });
    if (interrupted()) return stopOnSignal();
  }
  exec::printProgress(2, 6, "Collecte", "OK");
  exec::debugf("Matériel collecté : {}", payload::trace(hw));

  exec::say("[3/6] Exécution Benchmarks...\n");
  payload::Results results;
  BenchRuns benches(cfg.benchmarks);
  for (const auto& step : kBenchmarks) {
    step.run(step.before, step.after, results, benches, ctx);
    if (interrupted()) return stopOnSignal();
  }
  exec::printProgress(3, 6, "Benchmarks", "OK");
  exec::debugf("Résultats des benchmarks : {}", payload::trace(results));

  exec::say("[4/6] Calcul Score...\n");
  results.global_score =
      guarded("calculateScore", [&] { return bench::calculateScore(hw, results); });
  exec::printProgress(4, 6, "Score", fmt::format("{:.2f}", results.global_score));
  exec::debugf("Score global calculé : {:.2f}", results.global_score);

  const std::optional<std::string> document = serialiseOrSay(std::move(hw), results, collectedAt);
  if (!document) return 1;
  const std::string& body = *document;
  exec::printProgress(5, 6, "JSON", "OK");
  // The document's own line ends are kept; its texts are already escaped.
  exec::debugf("Payload JSON ({} octets) : {}", body.size(), exec::TextBlock{body});
  if (interrupted()) return stopOnSignal();

  exec::say("[6/6] Envoi Backend...\n");
  const deliver::SendReport sent =
      deliver::submitPayload(body, cfg.backend, cfg.payload.dir, ctx, !opts.json);
  const int outcome = strictStatus(sent, benches);
  // Kept whatever the options: a monitor reads what -strict says.
  if (!exec::dryRun) deliver::updateState(cfg.payload.dir, {{collectedAt, outcome}}, true);
  if (interrupted()) return stopOnSignal();
  saveCopy(body, sent);
  exec::say("{}", exec::TextBlock{summaryTable(results, benches)});
  if (opts.json) {
    const std::string error = writeDocument(documentOut, body);
    if (interrupted()) return stopOnSignal();
    if (!error.empty()) {
      // Sent and saved, but not where the caller reads it: the run failed for that caller.
      exec::say("FATAL: document non écrit sur la sortie standard ({})\n", error);
      return 1;
    }
  }

  return opts.strict ? outcome : 0;
}

}  // namespace cmd
