#pragma once
// The direct file benchmark: writes files of known size into the benchmark directory, flushes
// them, reads them back cold, and derives write and read rates (MB = 1,048,576 bytes).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "exec/context.h"

namespace bench {

struct DirectDiskMetrics {
  double WriteMBs = 0;
  double ReadMBs = 0;
};

// One file of the test plan: its name inside the benchmark directory and its size.
struct DirectTest {
  std::string name;
  std::int64_t sizeMB = 0;
  bool chunk = false;  // chunks have their own trace texts
  int index = 0;       // 1-based chunk index
};

// The outcome of one benchmarkFile call. On failure `error` is set and the durations of the
// phases that did not complete are zero.
struct [[nodiscard]] FileBenchResult {
  std::chrono::nanoseconds write{0};
  std::chrono::nanoseconds read{0};
  std::string error;
  bool ok() const { return error.empty(); }
};

// What a plan run adds up: megabytes and durations of the tests that succeeded completely.
struct DirectDiskTotals {
  double megabytes = 0;
  std::chrono::nanoseconds write{0};
  std::chrono::nanoseconds read{0};
};

// The fixed plan: direct-500mb.bin, direct-1gb.bin, then direct-chunk-01.bin to -50.bin of 1 MB.
const std::vector<DirectTest>& directTestPlan();
// The megabytes the fixed plan writes and reads back.
std::int64_t directTestPlanMB();

// Writes `sizeMB` MB of the 0..255 pattern to `path` in 64 KiB blocks with one flush inside the
// write time, drops the file's cached pages, then reads it back until end of file. Checks `ctx`
// before every block. A failure while writing removes the partial file at once; on success the
// file stays for the caller to remove.
FileBenchResult benchmarkFile(const exec::Context& ctx, const std::string& path,
                              std::int64_t sizeMB);

// Removes each non-empty path; a missing file is silent, any other failure is traced.
void cleanupPaths(const std::vector<std::string>& paths);

// megabytes / seconds; 0 when either is not positive.
double safeThroughput(double megabytes, std::chrono::nanoseconds duration);

// Runs `plan` in `dir` with the traces of the benchmark and removes every file of the plan at the
// end, whatever failed. Failed tests add nothing to the totals.
DirectDiskTotals runDirectDiskPlan(const exec::Context& ctx, const std::string& dir,
                                   const mountEntry& mount, const std::vector<DirectTest>& plan);

// The fixed plan in `dir`, as two rates rounded to two decimals; both 0 when `dir` is empty or
// every test failed. Leaves no scratch file behind.
DirectDiskMetrics runDirectDiskTests(const exec::Context& ctx, const std::string& dir,
                                     const mountEntry& mount);

}  // namespace bench
