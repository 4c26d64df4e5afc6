// Stage 3 through the built binary: a start line per enabled benchmark, one WARN line naming the
// cause for each one that gave no figure (or not all), and -strict's status 4.
#include "cmd/bench_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::TempDir;

// One script to put on PATH. Its body can use only shell builtins and absolute paths, as in "exec
// /bin/sleep", because PATH holds nothing but the directory of these scripts.
struct Tool {
  std::string name;
  std::string body;
};

// Both directions have a rate, so a network warning in a row that uses this report must come from
// the ping.
const std::string kIperfReport =
    R"({"end": {"sum_sent": {"bits_per_second": 2e9}, "sum_received": {"bits_per_second": 1e9}}})";

// Each row runs the built client in a fresh directory with a generated configuration, cuts stage 3
// out of its output and compares the warnings, the start lines and the exit status. Whole lists
// are compared, so an extra, missing or misplaced line fails the row.
TEST(BenchRuns, EachMissingFigureIsNamedWithItsCause) {
  // Shared by all rows: each row's configuration names one of the two, depending on
  // backendRefuses. When the send is refused and figures are missing too, the status is 3 and not
  // 4.
  HttpServer accepting(Reply::with(201));
  HttpServer refusing(Reply::with(500));
  const struct {
    const char* name;
    std::vector<Tool> tools;  // the only programs on PATH
    std::string benches;      // which benchmarks are on: c(pu) m(emory) d(isk) n(etwork)
    std::vector<std::string> args;
    std::vector<std::string> warns;  // every WARN line of stage 3, in order
    int status = 0;                  // with -strict
    bool backendRefuses = false;
    // Seconds for the whole run, written to max_total_runtime_s. The row that tests the limit sets
    // 2 against a sysbench that sleeps 30, so its warning can only come from the limit.
    int deadline = 60;
  } kCases[] = {
      {"tools missing",
       {},
       "cmn",
       {},
       {"WARN: Benchmark CPU : aucun chiffre (sysbench introuvable)",
        "WARN: Benchmark Mémoire : aucun chiffre (sysbench introuvable)",
        "WARN: Benchmark Réseau : aucun chiffre (iperf3 introuvable)"},
       4},
      {"tools failing, and the send refused: 3 wins",
       {{"sysbench", "echo 'FATAL: no such test' >&2; echo more >&2; exit 2"},
        {"iperf3", R"(echo '{"error": "unable to connect to server: Connection refused"}')"}},
       "cmn",
       {},
       {"WARN: Benchmark CPU : aucun chiffre (sysbench a échoué (statut 2) : FATAL: no such test)",
        "WARN: Benchmark Mémoire : aucun chiffre (sysbench a échoué (statut 2) : FATAL: no such "
        "test)",
        "WARN: Benchmark Réseau : aucun chiffre (iperf3 : unable to connect to server: Connection "
        "refused)"},
       3,
       true},
      {"unreadable output",
       {{"sysbench", "echo garbage"}, {"iperf3", "echo not json"}},
       "cmn",
       {},
       {"WARN: Benchmark CPU : aucun chiffre (sortie de sysbench illisible)",
        "WARN: Benchmark Mémoire : aucun chiffre (sortie de sysbench illisible)",
        "WARN: Benchmark Réseau : aucun chiffre (sortie de iperf3 illisible)"},
       4},
      {"one CPU run failing, ping missing",
       {{"sysbench", "case \"$2\" in --threads=1) exit 3;; esac; echo 'events per second: 100.5'"},
        {"iperf3", "echo '" + kIperfReport + "'"}},
       "cn",
       {},
       {"WARN: Benchmark CPU : chiffres incomplets (1 thread : sysbench a échoué (statut 3))",
        "WARN: Benchmark Réseau : chiffres incomplets (ping : ping introuvable)"},
       4},
      {"iperf3 measuring nothing, ping answering: the ping figure counts",
       {{"iperf3", R"(echo '{"end": {"sum_sent": {"bits_per_second": 0}}}')"},
        {"ping", "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.042 ms'"}},
       "n",
       {},
       {"WARN: Benchmark Réseau : chiffres incomplets (sortie de iperf3 illisible)"},
       4},
      {"deadline reached",
       {{"sysbench", "exec /bin/sleep 30"}},
       "c",
       {},
       {"WARN: Benchmark CPU : aucun chiffre (délai d'exécution dépassé pendant sysbench)"},
       4,
       false,
       2},
      {"fio missing: the direct figures alone",
       {},
       "d",
       {},
       {"WARN: Benchmark Disque : chiffres incomplets (fio introuvable)"},
       4},
      {"dry run",
       {},
       "cmn",
       {"-dry-run"},
       {"WARN: Benchmark CPU : aucun chiffre (exécution simulée (-dry-run))",
        "WARN: Benchmark Mémoire : aucun chiffre (exécution simulée (-dry-run))",
        "WARN: Benchmark Réseau : aucun chiffre (exécution simulée (-dry-run))"},
       4},
      {"everything measured",
       {{"sysbench", "echo 'events per second: 100.5'; echo '2048.00 MiB/sec'"},
        {"iperf3", "echo '" + kIperfReport + "'"},
        {"ping", "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.042 ms'"}},
       "cmn",
       {},
       {},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir, bin, scratch;
    // A script may fail for one of its calls only: in the row with one CPU run failing, it exits 3
    // when its second argument is --threads=1 and otherwise prints 100.5, which gives incomplete
    // figures and not none.
    for (const auto& t : c.tools) testsupport::writeScript(bin / t.name, t.body);
    // Gives the YAML word for one benchmark: with benches "cn", on('c') is "true" and on('m') is
    // "false".
    auto on = [&](char b) { return c.benches.find(b) != std::string::npos ? "true" : "false"; };
    testsupport::writeFile(
        dir / "config.yaml",
        "runtime: {max_total_runtime_s: " + std::to_string(c.deadline) + ", temp_dir: \"" +
            scratch.path() + "\"}\nbackend: {url: \"" +
            (c.backendRefuses ? refusing : accepting).url("/api/benchmark") +
            "\"}\npayload: {dir: \".\"}\nbenchmarks:\n  cpu_sysbench: {enabled: " + on('c') +
            "}\n  memory_sysbench: {enabled: " + on('m') + "}\n  disk_fio: {enabled: " + on('d') +
            "}\n  network_iperf3: {enabled: " + on('n') +
            ", server: \"127.0.0.1\", port: 9, params: {duration_s: 1}}\n");
    auto env = testsupport::noProxyEnv();
    // Replaces PATH and does not extend it; otherwise a machine with sysbench, iperf3 or fio
    // installed would find them, and the rows that expect "introuvable" would fail.
    env["PATH"] = bin.path();
    env["GOMAXPROCS"] = "2";
    std::vector<std::string> args = c.args;
    args.push_back("-strict");
    auto r = testsupport::runClient(args, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, c.status) << r.out;
    // The stage is the text between its heading and its closing line. Both begin with "[3/6] ",
    // but the heading goes on with "Exécution", so the second search cannot stop at the heading.
    const size_t begin = r.out.find("[3/6] Exécution Benchmarks...\n");
    const size_t end = r.out.find("[3/6] Benchmarks ");
    // Both checks stop the row before substr, which throws std::out_of_range when begin is npos.
    ASSERT_NE(begin, std::string::npos) << r.out;
    ASSERT_NE(end, std::string::npos) << r.out;
    std::vector<std::string> warns, starts;
    std::istringstream stage(r.out.substr(begin, end - begin));
    for (std::string line; std::getline(stage, line);) {
      // The prefix passes only warnings about a benchmark, and the six spaces below pick out the
      // start lines.
      if (line.starts_with("WARN: Benchmark ")) warns.push_back(line);
      if (line.starts_with("      ")) starts.push_back(line);
    }
    EXPECT_EQ(warns, c.warns) << r.out;
    // One start line per enabled benchmark, in the order of the run.
    std::vector<std::string> wantStarts;
    // Expected from the letters in benches alone, in the fixed order c, m, d, n. A start line is
    // thus due even when the tool is missing or the run is simulated.
    if (c.benches.find('c') != std::string::npos)
      wantStarts.push_back("      CPU (sysbench, 2 × 10 s)…");
    if (c.benches.find('m') != std::string::npos)
      wantStarts.push_back("      Mémoire (sysbench, 1 Gio, quelques secondes)…");
    if (c.benches.find('d') != std::string::npos)
      wantStarts.push_back("      Disque (test direct de 1574 Mio, puis fio 30 s)…");
    if (c.benches.find('n') != std::string::npos)
      wantStarts.push_back("      Réseau (iperf3 vers 127.0.0.1:9, 1 s, puis ping)…");
    EXPECT_EQ(starts, wantStarts);
    // Without -strict the status stays 0.
    if (c.status != 0 && c.deadline == 60) {
      // Runs again in the same directory and environment, with the row's own arguments only. This
      // includes the row whose send is refused: without -strict even that ends with 0. The row
      // with the short limit is not repeated.
      auto plain = testsupport::runClient(c.args, {.cwd = dir.path(), .env = env});
      EXPECT_EQ(plain.status, 0);
    }
  }
}

}  // namespace
