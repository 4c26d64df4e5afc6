// The built client end to end with only the CPU, memory and network benchmarks switched on:
// their figures reach the saved payload and the global score.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/iperf_server.h"
#include "bench/scoring.h"
#include "config/config.h"
#include "exec/runner.h"
#include "support/helpers.h"

namespace {

using benchtest::IperfServer;
using testsupport::TempDir;

// Runs the client as a separate process on a generated configuration, reads the payload copy it
// saved, and computes the global score again from the figures in that copy. Measured values differ
// from run to run, so they are only required to be positive.
TEST(BenchmarksRun, ResultsReachThePayloadAndTheGlobalScore) {
  if (exec::lookPath("sysbench").empty() || exec::lookPath("iperf3").empty()) {
    GTEST_SKIP() << "sysbench and iperf3 are needed";
  }
  TempDir dir;
  const int iperfPort = testsupport::freePort();
  IperfServer server(iperfPort);
  ASSERT_TRUE(server.waitListening());
  // Nothing listens on the backend port: the POST fails and the copy is still written.
  const int backendPort = testsupport::freePort();
  // In the format string, doubled braces produce single ones in the YAML; the plain pairs take the
  // backend port, the payload directory and the iperf port, in that order.
  testsupport::writeFile(dir / "config.yaml", fmt::format(R"(runtime:
  max_total_runtime_s: 300
backend:
  url: "http://127.0.0.1:{}/api/benchmark"
payload:
  dir: "{}"
  prefix: "bench_payload_"
benchmarks:
  enabled: true
  weights: {{cpu: 0.4, memory: 0.2, disk: 0.2, network: 0.1, gpu: 0.1}}
  cpu_sysbench:
    enabled: true
  memory_sysbench:
    enabled: true
  disk_fio:
    enabled: false
  network_iperf3:
    enabled: true
    server: "127.0.0.1"
    port: {}
    params: {{duration_s: 1}}
)",
                                                          backendPort, dir.path(), iperfPort));

  testsupport::ProcOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"GOMAXPROCS", std::nullopt}};
  testsupport::ProcResult run = testsupport::runClient({}, opts);
  // Shows that the file written above was picked up from the working directory; without that, the
  // checks below would judge other settings.
  ASSERT_NE(run.out.find("INFO: Configuration locale chargée depuis"), std::string::npos)
      << run.out;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("      CPU (sysbench, 2 × 10 s)…\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("WARN: Benchmark"), std::string::npos) << "every figure was measured";

  const std::string saved = testsupport::readFile(dir / "bench_payload_last.json");
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object, so the
  // next check fails and prints the text.
  const nlohmann::json doc = nlohmann::json::parse(saved, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << saved;
  const nlohmann::json& results = doc.at("results");
  const nlohmann::json& cpu = results.at("cpu");
  const nlohmann::json& memory = results.at("memory");
  const nlohmann::json& network = results.at("network");

  EXPECT_GT(cpu.at("score_single").get<double>(), 0);
  EXPECT_GT(cpu.at("score_multi").get<double>(), 0);
  EXPECT_GT(memory.at("throughput_mib_s").get<double>(), 0);
  EXPECT_GT(network.at("upload_mbps").get<double>(), 0);
  EXPECT_GT(network.at("download_mbps").get<double>(), 0);
  EXPECT_GT(network.at("score").get<double>(), 0);
  EXPECT_EQ(results.at("disk").at("score").get<double>(), 0);  // switched off

  // Each part is scaled before weighting. Rates of 1000 and 3000 give a CPU part of 100, 5000
  // MiB/s a memory part of 50, a network score of 200 a part of 20; weighted, 40 + 10 + 2 = 52,
  // times 100 is 5200.
  const double cpuPart =
      0.5 * (cpu.at("score_single").get<double>() + cpu.at("score_multi").get<double>()) / 20;
  const double memPart = memory.at("throughput_mib_s").get<double>() / 100;
  const double netPart = network.at("score").get<double>() / 10;
  // The disk and GPU terms are zero, and their weights are not shared out among the others.
  const double want = 100 * (0.4 * cpuPart + 0.2 * memPart + 0.2 * 0 + 0.1 * netPart + 0 * 0.1);
  EXPECT_NEAR(results.at("global_score").get<double>(), want, want * 1e-9);
}

}  // namespace
