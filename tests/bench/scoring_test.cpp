// The global score and its two trace lines.
#include "bench/scoring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "config/decode.h"
#include "config/scoped_config.h"
#include "exec/switches.h"
#include "support/helpers.h"

namespace {

using Weights = std::optional<std::map<std::string, double>>;

// Leaves the GPU score unset, so a case that needs one adds it afterwards.
payload::Results results(double single, double multi, double mem, double disk, double net) {
  payload::Results r;
  r.cpu.score_single = single;
  r.cpu.score_multi = multi;
  r.cpu.score = multi;  // not used: the CPU term takes the single and multi scores
  r.memory.throughput_mib_s = mem;
  r.disk.score = disk;
  r.network.score = net;
  return r;
}

// Runs the test inside a temporary directory with the debug switch on, and undoes both afterwards
// because they belong to the whole process.
class Scoring : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // debug.log lands here
    exec::debug = true;
  }
  void TearDown() override {
    exec::debug = false;
    // Must happen here, before dir_ is destroyed after TearDown: a process whose current directory
    // has been deleted can no longer ask for its path.
    std::filesystem::current_path(oldCwd_);
  }
  testsupport::TempDir dir_;
  std::filesystem::path oldCwd_;
  config::ScopedConfig config_;
};

// With the default weights, 0.4 * 125 + 0.2 * 50 + 0.2 * 50 + 0.1 * 90 = 79, and times 100 that is
// 7900. The gpu weight of 0.1 adds nothing without a GPU score and is not shared out among the
// others.
TEST_F(Scoring, WeightedSumAndTraces) {
  auto defaults = config::decodeConfig(config::kDefaultConfigYAML);
  // Needed before defaults is dereferenced on the next line.
  ASSERT_TRUE(defaults.ok());
  const Weights kDefault = defaults->benchmarks.weights;
  const auto typical = results(1000, 4000, 5000, 500, 900);
  payload::Results withGpu = typical;
  // With a weight of 0.1 this adds 0.1 * 50 * 100 = 500, while the trace of the scores stays as it
  // was, without a gpu entry.
  withGpu.gpu.score = 50;

  const struct {
    const char* name;
    Weights weights;
    payload::Results results;
    double score;
    const char* weightsTrace;
    const char* scoresTrace;
  } kCases[] = {
      {"default weights", kDefault, typical, 7900,
       "map[cpu:0.4 disk:0.2 gpu:0.1 memory:0.2 network:0.1]",
       "cpu=125.00 mem=50.00 disk=50.00 net=90.00"},
      {"all benchmarks disabled", kDefault, payload::Results{}, 0,
       "map[cpu:0.4 disk:0.2 gpu:0.1 memory:0.2 network:0.1]",
       "cpu=0.00 mem=0.00 disk=0.00 net=0.00"},
      {"only cpu weighs", Weights{{{"cpu", 1}}}, typical, 12500, "map[cpu:1]",
       "cpu=125.00 mem=50.00 disk=50.00 net=90.00"},
      {"failed single-thread run halves the cpu term", Weights{{{"cpu", 1}}},
       results(0, 4000, 0, 0, 0), 10000, "map[cpu:1]", "cpu=100.00 mem=0.00 disk=0.00 net=0.00"},
      {"absent table", std::nullopt, typical, 0, "map[]",
       "cpu=125.00 mem=50.00 disk=50.00 net=90.00"},
      {"upper-case key not found", Weights{{{"CPU", 1}, {"other", 3}}}, typical, 0,
       "map[CPU:1 other:3]", "cpu=125.00 mem=50.00 disk=50.00 net=90.00"},
      {"weights not normalised, negative used as is", Weights{{{"cpu", 2}, {"memory", -1}}},
       typical, 20000, "map[cpu:2 memory:-1]", "cpu=125.00 mem=50.00 disk=50.00 net=90.00"},
      {"gpu term when present", Weights{{{"gpu", 0.1}}}, withGpu, 500, "map[gpu:0.1]",
       "cpu=125.00 mem=50.00 disk=50.00 net=90.00"},
      {"full precision, no rounding", Weights{{{"memory", 0.3}}}, results(0, 0, 1.2345, 0, 0),
       100 * (0.3 * (1.2345 / 100)), "map[memory:0.3]", "cpu=0.00 mem=0.01 disk=0.00 net=0.00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config_->benchmarks.weights = c.weights;
    // Capture wraps just the one call, so that out holds nothing but its two trace lines.
    testing::internal::CaptureStdout();
    double score = bench::calculateScore(payload::Hardware{}, c.results);
    std::string out = testing::internal::GetCapturedStdout();
    // Compared exactly, so the full-precision row writes its expected value as a product in a set
    // order; another order could differ in the last bit.
    EXPECT_EQ(score, c.score);
    // The weights are listed in the key order of std::map, whatever order a row gives them in.
    EXPECT_EQ(out, std::string("[DEBUG] Poids benchmarks : ") + c.weightsTrace +
                       "\n[DEBUG] Scores normalisés : " + c.scoresTrace + "\n");
  }
}

}  // namespace
