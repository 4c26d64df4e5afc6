#pragma once
// The disk benchmark: the direct file test, then one fio run whose report can only raise the
// direct throughput figures.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/direct_file.h"
#include "bench/shortfall.h"
#include "config/config.h"
#include "exec/context.h"
#include "payload/records.h"

namespace bench {

// Gives all zeros when the disk benchmark is disabled; otherwise chooses the directory, runs the
// direct test and fio there, and leaves no scratch file behind. Never fails; `why` (when given)
// notes a direct test without rates or a fio run without a report.
payload::DiskResult runDiskBench(const exec::Context& ctx, Shortfall* why = nullptr);
// The same with the section benchmarks.disk_fio (only `enabled` acts) and runtime.temp_dir given.
payload::DiskResult runDiskBench(const exec::Context& ctx, const config::BenchTool& tool,
                                 const std::string& tempDir, Shortfall* why = nullptr);

// fio runs its job for this long, time based.
inline constexpr int kFioRuntimeSeconds = 30;

// A report throughput in MB/s: a JSON number (KiB/s) that reportFigure keeps, divided by 1024;
// 0 for anything else.
double convertBW(const nlohmann::json* node);

// The fio arguments for the scratch file `path`; a ":" in it is escaped, so that fio cannot
// read the name as a list of files (some of them outside the benchmark directory).
std::vector<std::string> fioArgs(const std::string& path);

// Merges the fio report `text` into the direct rates. Text that is not one JSON object (or null)
// gives the fallback: the direct rates, zeros, and the unrounded mean of the positive rates.
payload::DiskResult applyFioReport(const std::string& text, const DirectDiskMetrics& direct,
                                   Shortfall* why = nullptr);

// Runs fio on a fresh "bench-<ns>.fio" in `dir` and merges its report; a failed run gives the
// fallback row. The scratch file is removed on every way out.
payload::DiskResult runFio(const exec::Context& ctx, const std::string& dir,
                           const DirectDiskMetrics& direct, Shortfall* why = nullptr);

// Removes from `dir` the fio scratch files ("bench-" + digits + ".fio", regular files only) last
// modified more than one hour before `now`: a run killed with SIGKILL never removed its own.
// Anything else, and every failure, is left alone.
void removeStaleFioScratch(const std::string& dir, std::chrono::system_clock::time_point now);

// Removes from `base` the fresh benchmark directories ("bench-client.XXXXXX", ours, mode 0700,
// not a link) that a killed run left, last modified more than one hour before `now`: their
// scratch files first (regular files with the direct test's or fio's names), then the directory
// when nothing else is inside. Every failure is left alone.
void removeStaleFreshDirs(const std::string& base, std::chrono::system_clock::time_point now);

}  // namespace bench
