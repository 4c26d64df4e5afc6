// The summary table after the last stage: its figures are the document's, a benchmark that gave
// nothing shows "-" and its reason, and under -json it goes to standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

// The table's lines, from its title to the global score.
std::vector<std::string> tableOf(const std::string& out) {
  // Without the title the result is empty: substr at npos would throw, while an empty list simply
  // fails the comparison, which prints the output.
  std::vector<std::string> lines;
  size_t at = out.find("Résumé des mesures :\n");
  if (at == std::string::npos) return lines;
  std::istringstream in(out.substr(at));
  // The score line is kept as the last one. If it is missing, the loop runs to the end of the
  // output and the extra lines make the comparison fail.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (line.starts_with("  Score global")) break;
  }
  return lines;
}

// A zero reads "-", the sign for nothing measured, and a positive value is rounded to two
// decimals: 0.057 gives "0.06". A pointer absent from the document makes at() throw, which fails
// the test.
std::string figure(const json& doc, const char* pointer) {
  const double v = doc.at(json::json_pointer(pointer)).get<double>();
  return v > 0 ? fmt::format("{:.2f}", v) : "-";
}

// The environment of a run whose only programs are the stand-ins in `bin`.
std::map<std::string, std::optional<std::string>> onlyTools(const std::string& bin) {
  auto env = testsupport::noProxyEnv();
  env["PATH"] = bin;
  env["GOMAXPROCS"] = "2";
  return env;
}

// The wanted table is built from the saved document, so the two must agree row by row. The last
// three checks then tie the document to the tools' answers, as both could otherwise be wrong in
// the same way.
TEST(Summary, FiguresEqualTheDocument) {
  TempDir dir, bin, scratch;
  // The answer depends on the arguments: a one-thread CPU run gives 1234.567 and other CPU runs
  // 4321.5, so swapped rows would show.
  testsupport::writeScript(bin / "sysbench",
                           "case \"$1\" in cpu) case \"$2\" in --threads=1) echo 'events per "
                           "second: 1234.567';; *) echo 'events per second: 4321.5';; esac;;\n"
                           "memory) echo '10240.00 MiB transferred (5123.456 MiB/sec)';; esac");
  testsupport::writeScript(
      bin / "fio",
      R"(echo '{"jobs": [{"read": {"bw": 1048576, "iops": 2500.125, "clat_ns": {"mean": 812345}},)"
      R"( "write": {"bw": 2048, "iops": 2499.5}}]}')");
  testsupport::writeScript(bin / "ping", "echo 'icmp_seq=1 ttl=64 time=0.057 ms'");
  // iperf3 is missing: the network row says why.
  testsupport::writeFile(dir / "config.yaml",
                         "runtime: {max_total_runtime_s: 120, temp_dir: \"" + scratch.path() +
                             "\"}\npayload: {dir: \".\"}\nbenchmarks:\n"
                             "  weights: {cpu: 0.4, memory: 0.2, disk: 0.2, network: 0.1}\n"
                             "  cpu_sysbench: {enabled: true}\n  memory_sysbench: {enabled: true}\n"
                             "  disk_fio: {enabled: true}\n"
                             "  network_iperf3: {enabled: true, server: \"127.0.0.1\", port: 9}\n" +
                             testsupport::unreachableBackend());
  const auto env = onlyTools(bin.path());
  // Both runs share the directory and the saved file's name, so the file is read right after the
  // run it belongs to.
  for (bool asJson : {false, true}) {
    SCOPED_TRACE(asJson ? "-json" : "plain");
    std::vector<std::string> args = {"-dry-run=false"};
    if (asJson) args.push_back("-json");
    // The limit of 180 s lies above the configured 120 s, which lets the client end by its own
    // deadline first.
    auto r = testsupport::runClient(args, {.cwd = dir.path(), .env = env, .timeoutSeconds = 180});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string saved = testsupport::readFile(dir / "bench_payload_last.json");
    const json doc = json::parse(saved);
    // After the last stage line.
    const std::string& text = asJson ? r.err : r.out;
    // A missing save line gives npos, the largest size_t, and fails here. A missing title would
    // pass, but it leaves tableOf empty below.
    EXPECT_LT(text.find("INFO: Payload enregistré dans"), text.find("Résumé des mesures :"));
    // With -json, standard output holds the saved file's bytes and one newline, nothing more, so
    // it can be parsed as it is.
    EXPECT_EQ(asJson ? r.out : r.err, asJson ? saved + "\n" : "");
    auto row = [](std::string name, std::string label, std::string value, std::string score) {
      // Rows without a score would end in padding, so the trailing blanks are cut before
      // comparing.
      std::string line = fmt::format("  {:<10} {:<22} {:>12} {:>12}", name, label, value, score);
      return line.substr(0, line.find_last_not_of(' ') + 1);
    };
    // The width of 46 in the last row spans the first three columns and their gaps, 10 + 1 + 22 +
    // 1 + 12, which puts the global score under "Score". It does not go through figure, so a zero
    // prints as 0.00.
    const std::vector<std::string> want = {
        "Résumé des mesures :",
        row("Benchmark", "Mesure", "Valeur", "Score"),
        row("CPU", "événements/s 1 thread", figure(doc, "/results/cpu/events_per_sec_single"),
            figure(doc, "/results/cpu/score")),
        row("", "événements/s multi", figure(doc, "/results/cpu/events_per_sec_multi"), ""),
        row("Mémoire", "débit Mio/s", figure(doc, "/results/memory/throughput_mib_s"),
            figure(doc, "/results/memory/score")),
        row("Disque", "lecture Mo/s", figure(doc, "/results/disk/read_mb_s"),
            figure(doc, "/results/disk/score")),
        row("", "écriture Mo/s", figure(doc, "/results/disk/write_mb_s"), ""),
        row("", "IOPS lecture", figure(doc, "/results/disk/iops_read"), ""),
        row("", "IOPS écriture", figure(doc, "/results/disk/iops_write"), ""),
        row("", "latence ms", figure(doc, "/results/disk/latency_ms"), ""),
        "  Réseau     - (introuvable)",
        fmt::format("  {:<46} {:>12.2f}", "Score global",
                    doc.at("/results/global_score"_json_pointer).get<double>()),
    };
    EXPECT_EQ(tableOf(text), want) << text;
    // The stand-ins' figures, as sent.
    EXPECT_EQ(figure(doc, "/results/cpu/events_per_sec_single"), "1234.57");
    // 2500.125 lies halfway between two figures of two decimals; the upper one is expected.
    EXPECT_EQ(figure(doc, "/results/disk/iops_read"), "2500.13");
    // fio gives the mean latency in nanoseconds: 812345 ns is 0.812345 ms, shown as 0.81.
    EXPECT_EQ(figure(doc, "/results/disk/latency_ms"), "0.81");
  }
}

// A benchmark that measured something but not all shows what it has, and says so.
TEST(Summary, IncompleteBenchmarksShowTheirFigures) {
  TempDir dir, bin;
  // The one-thread CPU run fails; iperf3 measures nothing but ping answers.
  testsupport::writeScript(bin / "sysbench",
                           "case \"$2\" in --threads=1) exit 3;; esac; echo 'events per second: "
                           "4321.5'");
  // The answer is valid JSON, but its rate of 0 counts as nothing measured, so both rate rows show
  // "-".
  testsupport::writeScript(bin / "iperf3",
                           R"(echo '{"end": {"sum_sent": {"bits_per_second": 0}}}')");
  testsupport::writeScript(bin / "ping", "echo 'icmp_seq=1 ttl=64 time=0.057 ms'");
  // Memory and disk are not mentioned, which is enough for them to be reported as disabled.
  testsupport::writeFile(dir / "config.yaml",
                         "runtime: {max_total_runtime_s: 60}\npayload: {dir: \".\"}\n"
                         "benchmarks:\n  cpu_sysbench: {enabled: true}\n"
                         "  network_iperf3: {enabled: true, server: \"127.0.0.1\", port: 9, "
                         "params: {duration_s: 1}}\n" +
                             testsupport::unreachableBackend());
  const auto env = onlyTools(bin.path());
  auto r = testsupport::runClient({}, {.cwd = dir.path(), .env = env});
  ASSERT_EQ(r.status, 0) << r.out;
  const json doc = json::parse(testsupport::readFile(dir / "bench_payload_last.json"));
  // The rows below are literal, so the two document values they rest on are settled first: a ping
  // of 0.057 ms and no network score despite it.
  ASSERT_EQ(figure(doc, "/results/network/ping_ms"), "0.06");
  ASSERT_EQ(figure(doc, "/results/network/score"), "-");
  // The score belongs to a benchmark's first row even when that row's own value is "-". Here the
  // CPU score of 4321.50 equals the multi-thread figure, the one run that worked.
  const std::vector<std::string> want = {
      "Résumé des mesures :",
      "  Benchmark  Mesure                       Valeur        Score",
      "  CPU        événements/s 1 thread             -      4321.50",
      "             événements/s multi          4321.50",
      "             chiffres incomplets (échec)",
      "  Mémoire    - (désactivé)",
      "  Disque     - (désactivé)",
      "  Réseau     montée Mbit/s                     -            -",
      "             descente Mbit/s                   -",
      "             ping ms                        0.06",
      "             chiffres incomplets (illisible)",
      fmt::format("  {:<46} {:>12.2f}", "Score global",
                  doc.at("/results/global_score"_json_pointer).get<double>()),
  };
  EXPECT_EQ(tableOf(r.out), want) << r.out;
}

TEST(Summary, DisabledBenchmarks) {
  TempDir dir;
  // With no benchmarks section at all the table is still printed in full, one row for each
  // benchmark, and the global score is 0.00 rather than "-".
  testsupport::writeFile(dir / "config.yaml", "payload: {dir: \".\"}\n");
  auto r = testsupport::runClient({"-dry-run"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> want = {
      "Résumé des mesures :",
      "  Benchmark  Mesure                       Valeur        Score",
      "  CPU        - (désactivé)",
      "  Mémoire    - (désactivé)",
      "  Disque     - (désactivé)",
      "  Réseau     - (désactivé)",
      fmt::format("  {:<46} {:>12}", "Score global", "0.00"),
  };
  EXPECT_EQ(tableOf(r.out), want) << r.out;
}

}  // namespace
