/*
 * Google Test cases that drive the disk benchmark from its smallest pieces up to a whole run. The
 * first tests feed fixed inputs to the fio argument builder, the bandwidth conversion and the
 * report merge, where figures from a direct read/write measurement are combined with fio's JSON.
 * Later ones run the benchmark in temporary directories, with fio absent, cut short by a deadline,
 * or real. Two things are checked throughout: the returned figures and the trace lines. A
 * TraceCapture therefore has to be opened before the call under test and finished after it. The
 * last test covers the sweep of old scratch directories.
 */
#include "bench/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "bench/bench_dir.h"
#include "bench/disk_base.h"
#include "bench/disk_support.h"
#include "config/scoped_config.h"
#include "exec/runner.h"
#include "exec/values.h"
#include "support/helpers.h"

namespace payload {
// Google Test finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// DiskResult. Moved into the anonymous namespace below, it would no longer be found when a
// DiskResult is printed.
inline void PrintTo(const DiskResult& r, std::ostream* os) {
  *os << "{read=" << r.read_mb_s << " write=" << r.write_mb_s << " iops_r=" << r.iops_read
      << " iops_w=" << r.iops_write << " lat=" << r.latency_ms << " score=" << r.score << "}";
}
}  // namespace payload

namespace {

// As in the client: fio's job processes, in sessions of their own, are handed to this process
// when fio is stopped, so that the runner ends them instead of leaving them to run on.
[[maybe_unused]] const bool kSubreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

using nlohmann::json;
using payload::DiskResult;
// This trace line marks a report that was accepted. The fallback results leave it out, so counting
// this prefix tells the two paths apart even where their figures agree. It must match the traced
// text byte for byte.
constexpr const char* kFinalTrace = "[DEBUG] [3/6] Bench disque final -> ";

// Compares within four units in the last place, which absorbs binary rounding yet still separates
// 150.015 from 150.02. The EXPECT forms do not stop at the first mismatch, so one failure shows
// the whole set of differing fields.
void expectResult(const DiskResult& got, const DiskResult& want) {
  EXPECT_DOUBLE_EQ(got.read_mb_s, want.read_mb_s);
  EXPECT_DOUBLE_EQ(got.write_mb_s, want.write_mb_s);
  EXPECT_DOUBLE_EQ(got.iops_read, want.iops_read);
  EXPECT_DOUBLE_EQ(got.iops_write, want.iops_write);
  EXPECT_DOUBLE_EQ(got.latency_ms, want.latency_ms);
  EXPECT_DOUBLE_EQ(got.score, want.score);
}

// Sets an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid after the environment changes. The name is kept as a bare pointer, so it
  // must outlive the object; a string literal does.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was absent is removed again rather than set to an empty text, since the two
  // states differ for whoever reads it.
  ~EnvVar() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable did not exist before the constructor ran.
  std::optional<std::string> saved_;
};

TEST(Disk, FioArguments) {
  // The comparison covers order as well as content, so adding, dropping or moving an option in
  // fioArgs means changing this list too.
  EXPECT_EQ(bench::fioArgs("/d/bench-1.fio"),
            (std::vector<std::string>{"--name=bench", "--ioengine=libaio", "--rw=randrw", "--bs=4k",
                                      "--direct=1", "--size=500M", "--numjobs=1", "--runtime=30",
                                      "--time_based", "--output-format=json",
                                      "--filename=/d/bench-1.fio"}));
  // fio reads "a:b" as two files; its escape keeps one name (a backslash before it stays one).
  EXPECT_EQ(bench::fioArgs("/etc/passwd:/tmp/x\\:y/bench-1.fio").back(),
            "--filename=/etc/passwd\\:/tmp/x\\\\:y/bench-1.fio");
}

// The figure is divided by 1024: 204800 becomes 200 and 1536.0 becomes 1.5. A negative number goes
// through the same division, while a JSON value that is not a number, even a quoted one, gives 0.
TEST(Disk, ConvertBW) {
  const struct {
    const char* json;
    double want;
  } kCases[] = {
      {"204800", 200}, {"1536.0", 1.5}, {"0", 0},  {"-1024", -1}, {"\"204800\"", 0},
      {"true", 0},     {"null", 0},     {"{}", 0}, {"[1024]", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    json node = json::parse(c.json);
    EXPECT_EQ(bench::convertBW(&node), c.want);
  }
  // A null pointer is accepted and gives 0, like a JSON null.
  EXPECT_EQ(bench::convertBW(nullptr), 0);
}

// For each direction the higher of the direct and the fio rate wins, and the score averages the
// rates above 0. With a direct read of 1500.25 and a fio write of 100 the score is 800.125,
// rounded to 800.13. With read 10 and write 0 it is 10, not 5, because the zero is left out of the
// mean.
TEST(Disk, FioReports) {
  const struct {
    const char* name;
    const char* fixture;  // under fio/, or "" to use `text`
    const char* text;
    // What the direct measurement gave before fio ran. fio can raise these rates but not lower
    // them, and they are the whole result when the report cannot be used.
    bench::DirectDiskMetrics direct;
    // Members a case does not name keep the defaults of DiskResult.
    DiskResult want;
    // True when the report is accepted, even if it has no usable job. The score shows the same
    // split: 200.02 and 100.01 average to 150.015, which an accepted report rounds to 150.02 and
    // the fallback leaves as it is.
    bool finalTrace;
  } kCases[] = {
      {.name = "real report below the direct read rate",
       .fixture = "real_randrw.json",
       .text = "",
       .direct = {.WriteMBs = 10.5, .ReadMBs = 1500.25},
       .want = {.read_mb_s = 1500.25,
                .write_mb_s = 28.76,
                .iops_read = 7363.32,
                .iops_write = 7362.52,
                .latency_ms = 0.04,
                .score = 764.5},
       .finalTrace = true},
      {.name = "fio read 200 MB/s does not lower a direct 1500.25",
       .fixture = "no_clat.json",
       .text = "",
       .direct = {.WriteMBs = 0, .ReadMBs = 1500.25},
       .want = {.read_mb_s = 1500.25,
                .write_mb_s = 100,
                .iops_read = 51200.25,
                .iops_write = 25600.5,
                .latency_ms = 0,  // no clat_ns on the read side; the write side's is not used
                .score = 800.13},
       .finalTrace = true},
      {.name = "fio read 200 MB/s raises a direct 150.5",
       .fixture = "no_clat.json",
       .text = "",
       .direct = {.WriteMBs = 0, .ReadMBs = 150.5},
       .want = {.read_mb_s = 200,
                .write_mb_s = 100,
                .iops_read = 51200.25,
                .iops_write = 25600.5,
                .latency_ms = 0,
                .score = 150},
       .finalTrace = true},
      {.name = "empty jobs: the direct figures, rounded score",
       .fixture = "empty_jobs.json",
       .text = "",
       .direct = {.WriteMBs = 100.01, .ReadMBs = 200.02},
       .want = {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.02},
       .finalTrace = true},
      {.name = "quoted numbers and booleans count as 0",
       .fixture = "quoted_numbers.json",
       .text = "",
       .direct = {.WriteMBs = 10, .ReadMBs = 20},
       .want = {.read_mb_s = 20, .write_mb_s = 10, .score = 15},
       .finalTrace = true},
      {.name = "trailing text: fallback with the unrounded score",
       .fixture = "trailing_text.json",
       .text = "",
       .direct = {.WriteMBs = 100.01, .ReadMBs = 200.02},
       .want = {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.015},
       .finalTrace = false},
      {.name = "leading text: fallback",
       .fixture = "leading_text.json",
       .text = "",
       .direct = {.WriteMBs = 100.01, .ReadMBs = 200.02},
       .want = {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.015},
       .finalTrace = false},
      {.name = "only the first job counts; zero direct and fio write",
       .fixture = "two_jobs.json",
       .text = "",
       .direct = {.WriteMBs = 0, .ReadMBs = 0},
       .want = {.read_mb_s = 10, .write_mb_s = 0, .iops_read = 2560, .latency_ms = 2, .score = 10},
       .finalTrace = true},
      {.name = "read side not an object, write side alone",
       .fixture = "odd_shapes.json",
       .text = "",
       .direct = {.WriteMBs = 0, .ReadMBs = 50},
       .want = {.read_mb_s = 50, .write_mb_s = 300, .iops_write = 76800.13, .score = 175},
       .finalTrace = true},
      {.name = "array document: fallback",
       .fixture = "array_document.json",
       .text = "",
       .direct = {.WriteMBs = 100.01, .ReadMBs = 200.02},
       .want = {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.015},
       .finalTrace = false},
      {.name = "null document counts as an empty object",
       .fixture = "null_document.json",
       .text = "",
       .direct = {.WriteMBs = 100.01, .ReadMBs = 200.02},
       .want = {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.02},
       .finalTrace = true},
      {.name = "first job not an object",
       .fixture = "first_job_not_object.json",
       .text = "",
       .direct = {.WriteMBs = 1, .ReadMBs = 3},
       .want = {.read_mb_s = 3, .write_mb_s = 1, .score = 2},
       .finalTrace = true},
      {.name = "figures beyond any measurement count as 0",
       .fixture = "huge_numbers.json",
       .text = "",
       .direct = {.WriteMBs = 1, .ReadMBs = 3},
       .want = {.read_mb_s = 3, .write_mb_s = 2, .score = 2.5},
       .finalTrace = true},
      {.name = "dry-run placeholder is not JSON",
       .fixture = "",
       .text = "DRY RUN OUTPUT",
       .direct = {.WriteMBs = 100.01, .ReadMBs = 200.02},
       .want = {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.015},
       .finalTrace = false},
      {.name = "a number document",
       .fixture = "",
       .text = "42",
       .direct = {.WriteMBs = 0, .ReadMBs = 7},
       .want = {.read_mb_s = 7, .score = 7},
       .finalTrace = false},
      {.name = "jobs not an array",
       .fixture = "",
       .text = R"({"jobs": {"read": {"bw": 2048}}})",
       .direct = {.WriteMBs = 1, .ReadMBs = 1},
       .want = {.read_mb_s = 1, .write_mb_s = 1, .score = 1},
       .finalTrace = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The pointer is not null in the table, so looking at its first character is enough to tell an
    // empty fixture name from a real one.
    std::string text = *c.fixture ? testsupport::fixture(std::string("fio/") + c.fixture) : c.text;
    // Opened anew for each case, so that the count below covers one call and not those of earlier
    // cases.
    disktest::TraceCapture trace;
    expectResult(bench::applyFioReport(text, c.direct), c.want);
    EXPECT_EQ(disktest::countPrefix(trace.finish(), kFinalTrace), c.finalTrace ? 1 : 0);
  }
}

TEST(Disk, FinalTraceText) {
  disktest::TraceCapture trace;
  (void)bench::applyFioReport(testsupport::fixture("fio/real_randrw.json"),
                              {.WriteMBs = 10.5, .ReadMBs = 1500.25});
  // Pins the whole line, including two decimals for figures that need fewer: a score of 764.5 is
  // written as 764.50.
  EXPECT_EQ(trace.finish(),
            (std::vector<std::string>{"[DEBUG] [3/6] Bench disque final -> read=1500.25 MB/s "
                                      "write=28.76 MB/s score=764.50"}));
}

TEST(Disk, DisabledDoesNothing) {
  disktest::ConfigReset reset;
  testsupport::TempDir dir;
  reset->benchmarks.disk_fio.enabled = false;
  // The directory named here is not created by the test, so finding its parent empty afterwards
  // shows that the disabled benchmark did not create its base either.
  reset->runtime.temp_dir = dir / "base";
  disktest::TraceCapture trace;
  expectResult(bench::runDiskBench(exec::Context::background()), {});
  EXPECT_TRUE(trace.finish().empty());
  EXPECT_TRUE(disktest::listNames(dir.path()).empty());
}

TEST(Disk, FioMissingGivesTheDirectFigures) {
  testsupport::TempDir dir, emptyPath;
  // With PATH reduced to an empty directory the lookup of fio fails. The variable is declared
  // after that directory and so is destroyed first: PATH is restored before the directory goes
  // away.
  EnvVar path("PATH", emptyPath.path());
  disktest::TraceCapture trace;
  auto r = bench::runFio(exec::Context::background(), dir.path(),
                         {.WriteMBs = 100.01, .ReadMBs = 200.02});
  // The unrounded 150.015 is the mark of the fallback; a report that had been parsed would give
  // 150.02.
  expectResult(r, {.read_mb_s = 200.02, .write_mb_s = 100.01, .score = 150.015});
  EXPECT_EQ(disktest::countPrefix(trace.finish(), kFinalTrace), 0);
  EXPECT_TRUE(disktest::listNames(dir.path()).empty());
}

TEST(Disk, InterruptedFioLeavesNoScratchFile) {
  if (exec::lookPath("fio").empty()) GTEST_SKIP() << "fio is not installed";
  testsupport::TempDir dir;
  // The deadline ends fio well inside its 30-second run; the runner kills it then. A loaded
  // machine may take longer than the first deadline to start fio: then a longer one.
  DiskResult r;
  // Atomic because the watcher's check sets it while this thread is blocked inside runFio.
  std::atomic<bool> seen{false};
  for (int seconds : {2, 6, 15}) {
    auto ctx = exec::Context::withTimeout(std::chrono::seconds(seconds));
    // The watcher gets a context of its own, separate from the one fio runs under, so that
    // watching cannot end the run.
    auto watch = exec::Context::background();
    disktest::CancelWhen watcher(watch, [&] {
      if (!disktest::listNames(dir.path()).empty()) seen = true;
      // Returning false means the condition for cancelling is not met; the check is used just for
      // its side effect of noting a file while fio runs.
      return false;
    });
    r = bench::runFio(ctx, dir.path(), {.WriteMBs = 3, .ReadMBs = 5});
    // Fatal, because a file left over from this round would set the flag in the next one without
    // fio having created anything.
    ASSERT_TRUE(disktest::listNames(dir.path()).empty())
        << "after a deadline of " << seconds << " s";
    // A round counts once the scratch file was seen during it; otherwise fio had not got that far
    // and the next, longer deadline is tried.
    if (seen.load()) break;
  }
  // Without this check the test would pass on an empty directory that fio had never written to.
  EXPECT_TRUE(seen.load()) << "fio never created its file";
  // The killed run contributes no figures: the direct rates 5 and 3 stand, with their mean of 4 as
  // the score and zeros for the rest.
  expectResult(r, {.read_mb_s = 5, .write_mb_s = 3, .score = 4});
  EXPECT_TRUE(disktest::listNames(dir.path()).empty());
}

// The one full-size run: 1574 MB of direct files, then fio for its fixed 30 seconds.
TEST(Disk, EndToEndWithRealFio) {
  if (exec::lookPath("fio").empty()) GTEST_SKIP() << "fio is not installed";
  const std::string disk = disktest::diskScratchBase();
  if (disk.empty()) GTEST_SKIP() << "neither $TMPDIR (or /tmp) nor /var/tmp is on a physical disk";
  disktest::ConfigReset reset;
  testsupport::TempDir base(disk);
  reset->benchmarks.disk_fio.enabled = true;
  reset->runtime.temp_dir = base.path();
  const auto mount = bench::findMountForPath(base.path(), bench::parseProcMounts());
  // Checked again on the directory really used, with the same mount lookup whose fields the first
  // trace line is compared with below.
  if (!bench::isPhysicalMount(mount)) {
    GTEST_SKIP() << base.path() << " is not on a physical disk here (" << mount.FSName << ")";
  }

  disktest::TraceCapture trace;
  // Ten minutes leave room for the direct files on a slow disk besides fio's fixed 30 seconds.
  auto r = bench::runDiskBench(exec::Context::withTimeout(std::chrono::minutes(10)));
  auto lines = trace.finish();

  const std::string dir = base / "bench-client";
  ASSERT_FALSE(lines.empty());
  // The first line traced must name the target directory and its mount, so nothing may be traced
  // ahead of it.
  EXPECT_EQ(lines.front(), "[DEBUG] [3/6] Bench disque cible : " + dir +
                               " (mount=" + mount.MountPoint + " fstype=" + mount.FSName +
                               " source=" + mount.Source + ")");
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct /"), 0);
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct chunk /"), 0);
  // Exactly one such line shows that fio's report was accepted and the run did not end in the
  // fallback.
  EXPECT_EQ(disktest::countPrefix(lines, kFinalTrace), 1);
  EXPECT_GT(r.read_mb_s, 0);
  EXPECT_GT(r.write_mb_s, 0);
  EXPECT_GT(r.iops_read, 0);
  EXPECT_GT(r.iops_write, 0);
  EXPECT_GT(r.latency_ms, 0);
  // Recomputed from the returned rates with the same helpers: mean of the positive ones, then two
  // decimals.
  EXPECT_DOUBLE_EQ(r.score, exec::round2(exec::averagePositive({r.read_mb_s, r.write_mb_s})));
  EXPECT_TRUE(std::filesystem::is_directory(dir));  // the directory stays, its files do not
  EXPECT_TRUE(disktest::listNames(dir).empty());
}

// A run killed while it used a fresh directory left it with its scratch files; only such
// directories of ours, private and stale, are swept, and only of scratch names.
TEST(Disk, StaleFreshDirectoriesRemoved) {
  namespace fs = std::filesystem;
  testsupport::TempDir base;
  // Taken once and used both to date the directories and as the sweep's idea of the present, so
  // the ages do not depend on how long the setup takes.
  const auto now = std::chrono::system_clock::now();
  // Builds one candidate directory. The files are written before the times are set, because
  // creating an entry updates the directory's modification time and would make it look fresh.
  auto makeDir = [&](const std::string& name, mode_t mode, std::vector<std::string> files,
                     int ageSeconds) {
    const std::string d = base / name;
    fs::create_directory(d);
    // Set explicitly because the mode given by create_directory is subject to the process's umask.
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    for (const auto& f : files) testsupport::writeFile(d + "/" + f, "left\n");
    timespec t[2] = {};
    t[0].tv_sec = t[1].tv_sec = std::chrono::system_clock::to_time_t(now) - ageSeconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), t, 0), 0);
  };
  // Meets every condition: mode 0700, two hours old, a six-character suffix and nothing but
  // scratch names inside. It is the one directory expected to disappear.
  makeDir("bench-client.old111", 0700, {"direct-1gb.bin", "bench-1700000000000000001.fio"}, 7200);
  // One minute old, so it may belong to a run still in progress.
  makeDir("bench-client.new222", 0700, {"direct-1gb.bin"}, 60);
  // Its scratch file is removed, but the foreign notes.txt is kept and so the directory stays.
  makeDir("bench-client.keep33", 0700, {"direct-500mb.bin", "notes.txt"}, 7200);
  // Like the first one except that group and others can read it, which rules it out.
  makeDir("bench-client.open44", 0755, {"direct-1gb.bin"}, 7200);
  // Differs from the first in its suffix, seven characters instead of six.
  makeDir("bench-client.toolong", 0700, {"direct-1gb.bin"}, 7200);
  // A link with a well-formed name to a directory that does qualify; the link itself must survive
  // the sweep.
  fs::create_symlink(base / "bench-client.keep33", base / "bench-client.link55");
  bench::removeStaleFreshDirs(base.path(), now);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base.path())) left.push_back(e.path().filename());
  // directory_iterator gives entries in no set order, so they are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bench-client.keep33", "bench-client.link55",
                                            "bench-client.new222", "bench-client.open44",
                                            "bench-client.toolong"}));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(base / "bench-client.keep33"))
    kept.push_back(e.path().filename());
  EXPECT_EQ(kept, std::vector<std::string>{"notes.txt"});
  // A directory that is passed over must keep its contents too, even files with scratch names.
  EXPECT_TRUE(fs::exists(base / "bench-client.new222/direct-1gb.bin"));
  EXPECT_TRUE(fs::exists(base / "bench-client.open44/direct-1gb.bin"));
}

}  // namespace
