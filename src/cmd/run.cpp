#include "cmd/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench/cpu_memory.h"
#include "bench/disk.h"
#include "bench/network.h"
#include "bench/scoring.h"
#include "cmd/bench_runs.h"
#include "cmd/config_check.h"
#include "cmd/options.h"
#include "cmd/persist.h"
#include "cmd/progress.h"
#include "cmd/run_lock.h"
#include "cmd/submit.h"
#include "cmd/summary.h"
#include "config/config.h"
#include "exec/console.h"
#include "exec/context.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/runner.h"
#include "exec/switches.h"
#include "exec/tool_temp_dir.h"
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
#include "payload/trace_line.h"

namespace cmd {
namespace {

constexpr const char* kScriptVersion = "1.6.6";
constexpr const char* kClientVersion = "1.0.2";

// Clean-ups run last registered first.
class Cleanups {
 public:
  void add(std::function<void()> f) { fs_.push_back(std::move(f)); }
  void run() {
    while (!fs_.empty()) {
      auto f = std::move(fs_.back());
      fs_.pop_back();
      f();
    }
  }

 private:
  std::vector<std::function<void()>> fs_;
};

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
auto into(T payload::Hardware::*member, F collector) {
  return
      [=](const char* before, const char* after, payload::Hardware& hw, const exec::Context& ctx) {
        hw.*member = collect<T>(before, after, [&] { return collector(ctx); });
      };
}

// A benchmark runs between its start line and its WARN line (BenchRuns).
template <typename T, typename F>
auto into(Bench which, T payload::Results::*member, F benchmark) {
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
  int err = 0;
  exec::Status st = exec::writeAll(out.get(), body, "stdout", &err);
  // The line end on its own: the document is not copied for one byte.
  if (st) st = exec::writeAll(out.get(), "\n", "stdout", &err);
  return st || err == EPIPE ? std::string() : st.error();
}

}  // namespace

int run(const std::vector<std::string>& args) {
  ParseOutcome parsed = parseOptions(args);
  if (parsed.exitStatus >= 0) {
    // Asked-for help is the answer, on standard output; a bad command line is an error.
    if (parsed.exitStatus == 0) {
      exec::say("{}", exec::TextBlock{parsed.diagnostics});
    } else {
      exec::sayError("{}\n{}", parsed.error, exec::TextBlock{parsed.diagnostics});
    }
    return parsed.exitStatus;
  }
  const Options& opts = parsed.options;
  if (opts.version) {
    exec::say("bench-client {}\n", kClientVersion);
    return 0;
  }
  exec::debug = opts.debug;
  exec::dryRun = opts.dryRun;
  // Under -json standard output carries the document alone: every other line, whoever prints
  // it, goes to standard error through descriptor 1.
  exec::Fd documentOut;
  if (opts.json) {
    std::fflush(stdout);
    documentOut.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  exec::prefixJournalPriorities();
  setColour(colourWanted(STDOUT_FILENO));
  // A check runs beside a run as well: no lock, nothing started.
  if (opts.checkConfig) return checkConfig(opts);
  const RunLock lock = acquireRunLock();
  if (lock.busy) {
    exec::say("FATAL: une autre exécution est en cours (pid {})\n",
              lock.holder > 0 ? std::to_string(lock.holder) : std::string("inconnu"));
    return 75;  // EX_TEMPFAIL: try again later
  }

  Cleanups cleanups;
  cleanups.add([] { exec::closeDebugLog(); });

  // Interrupted by SIGINT/SIGTERM: the run stops at the next step with its clean-ups. Before the
  // send nothing is sent or saved; during it, a document the backend has not taken is queued in
  // the outbox for the next run, and no copy is written.
  auto interrupted = [&]() -> bool { return exec::interruptSignal() != 0; };
  auto stopOnSignal = [&]() -> int {
    int sig = exec::interruptSignal();
    exec::say("WARN: exécution interrompue (signal {})\n", sig);
    cleanups.run();
    return 128 + sig;
  };

  exec::say("[1/6] Configuration...\n");
  config::Provenance provenance;
  if (auto st = config::loadConfig(
          {.remoteURL = opts.configURL, .localPath = opts.configPath, .dropInDir = opts.configDir},
          &provenance);
      !st) {
    exec::say("FATAL: Erreur chargement config: {}\n", st.error());
    std::exit(1);
  }
  // Fail closed: nothing is collected for a document that could not be sent, or only with the
  // build's test token.
  if (!exec::dryRun) {
    if (auto st = checkSendSettings(config::cfg.backend, provenance.fileToWrite()); !st) {
      exec::say("FATAL: {}\n", st.error());
      std::exit(1);
    }
  }
  printProgress(1, 6, "Configuration", "OK");
  exec::debugf("Configuration complète : {}", payload::trace(config::cfg));
  if (interrupted()) return stopOnSignal();

  if (!exec::dryRun) {
    if (auto made = exec::makeToolTempDir(); !made) {
      exec::say("WARN: pas de dossier temporaire privé pour les outils ({})\n", made.error());
    }
    cleanups.add([] { exec::removeToolTempDir(); });
  }

  const auto& cfg = config::cfg;
  exec::Context ctx = exec::Context::withTimeoutSeconds(cfg.runtime.max_total_runtime_s);
  cleanups.add([ctx] { ctx.cancel(); });

  exec::say("[2/6] Collecte informations système...\n");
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
  printProgress(2, 6, "Collecte", "OK");
  exec::debugf("Matériel collecté : {}", payload::trace(hw));

  exec::say("[3/6] Exécution Benchmarks...\n");
  payload::Results results;
  BenchRuns benches(cfg.benchmarks);
  for (const auto& step : kBenchmarks) {
    step.run(step.before, step.after, results, benches, ctx);
    if (interrupted()) return stopOnSignal();
  }
  printProgress(3, 6, "Benchmarks", "OK");
  exec::debugf("Résultats des benchmarks : {}", payload::trace(results));

  exec::say("[4/6] Calcul Score...\n");
  results.global_score =
      guarded("calculateScore", [&] { return bench::calculateScore(hw, results); });
  printProgress(4, 6, "Score", fmt::format("{:.2f}", results.global_score));
  exec::debugf("Score global calculé : {:.2f}", results.global_score);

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
  };
  std::string jsonError;
  std::optional<std::string> body = payload::JsonWriter::write(doc, &jsonError);
  if (!body) {
    exec::say("FATAL: JSON error: {}\n", jsonError);
    exec::removeToolTempDir();
    std::exit(1);
  }
  printProgress(5, 6, "JSON", "OK");
  // The document's own line ends are kept; its texts are already escaped.
  exec::debugf("Payload JSON ({} octets) : {}", body->size(), exec::TextBlock{*body});
  if (interrupted()) return stopOnSignal();

  exec::say("[6/6] Envoi Backend...\n");
  const SendOutcome sent = submitPayload(*body, ctx, !opts.json);
  if (interrupted()) return stopOnSignal();
  std::string path = persistPayload(*body);
  if (!path.empty()) exec::say("INFO: Payload enregistré dans {}\n", path);
  exec::say("{}", exec::TextBlock{summaryTable(results, benches)});
  if (opts.json) {
    const std::string error = writeDocument(documentOut, *body);
    if (interrupted()) return stopOnSignal();
    if (!error.empty()) {
      // Sent and saved, but not where the caller reads it: the run failed for that caller.
      exec::say("FATAL: document non écrit sur la sortie standard ({})\n", error);
      cleanups.run();
      return 1;
    }
  }

  cleanups.run();
  if (opts.strict && sent == SendOutcome::Refused) return 3;
  if (opts.strict && benches.anyShort()) return 4;
  return 0;
}

}  // namespace cmd
