// Serialisation throughput of the payload writer against nlohmann::json::dump on the same data:
// a payload whose raw outputs hold three 5 MiB texts (ASCII with characters to escape, and
// multi-byte UTF-8).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "payload/json_writer.h"
#include "payload/records.h"

namespace payload {
// The reference writer sees a shared raw text as the string it holds.
void to_json(nlohmann::ordered_json& j, const SharedText& text) { j = text.str(); }
}  // namespace payload

namespace {

constexpr size_t kTextSize = 5 * 1024 * 1024;

std::string makeText(const std::string& pattern) {
  std::string s;
  s.reserve(kTextSize + pattern.size());
  while (s.size() < kTextSize) s += pattern;
  return s;
}

const payload::FinalPayload& samplePayload() {
  static const payload::FinalPayload p = [] {
    payload::FinalPayload p;
    p.device_identifier = "host-01";
    p.hardware.cpu.flags = std::vector<std::string>{"fpu", "vme", "sse4_2", "avx2"};
    payload::TextMap raw;
    raw["dmidecode"] = makeText("Handle 0x0011, DMI type 17\n\tSize: 16 GB <ok> & \"x\"\t\\\n");
    raw["lsblk"] = makeText(
        "NAME   MAJ:MIN RM   SIZE RO TYPE MOUNTPOINTS\nvda    254:0    0 256G  0 disk /\n");
    raw["lscpu"] = makeText("Modèle : Intel® Core™ i7 — «fréquence» 3,6 GHz ✓ 温度\n");
    p.hardware.raw_info = raw;
    p.raw_info = raw;
    return p;
  }();
  return p;
}

nlohmann::ordered_json toNlohmann(const payload::FinalPayload& p) {
  nlohmann::ordered_json j;
  j["device_identifier"] = p.device_identifier;
  j["hardware"]["cpu"]["flags"] = *p.hardware.cpu.flags;
  j["hardware"]["raw_info"] = *p.hardware.raw_info;
  j["raw_info"] = p.raw_info;
  return j;
}

double g_ours = 0, g_theirs = 0;

void BM_PayloadWriter(benchmark::State& state) {
  const auto& p = samplePayload();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = payload::JsonWriter::write(p);
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  g_ours = static_cast<double>(bytes * state.iterations());
}

void BM_NlohmannDump(benchmark::State& state) {
  auto j = toNlohmann(samplePayload());
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  g_theirs = static_cast<double>(bytes * state.iterations());
}

// Repetitions of the two in random order, compared by their medians: on a shared machine the load
// changes from one second to the next, and both sides then meet it alike.
BENCHMARK(BM_PayloadWriter)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_NlohmannDump)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Keeps the median bytes per second of each benchmark, so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto rate = r.counters.find("bytes_per_second");
      if (rate != r.counters.end()) rates_[r.run_name.function_name] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = 0, theirs = 0;
  for (const auto& [name, rate] : reporter.rates_) {
    if (name.find("PayloadWriter") != std::string::npos) ours = rate;
    if (name.find("NlohmannDump") != std::string::npos) theirs = rate;
  }
  if (ours > 0 && theirs > 0)
    std::printf(
        "payload writer: %.0f MB/s, nlohmann dump: %.0f MB/s (medians), ratio %.2f (target >= "
        "2.5)\n",
        ours / 1e6, theirs / 1e6, ours / theirs);
  return 0;
}
