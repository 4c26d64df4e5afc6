/*
 * Checks the direct disk benchmark, from the throughput arithmetic and the list of test files,
 * through the write and read of one file, to whole runs that meet a full or read-only file system,
 * a cancel or a signal. Whole runs are judged by the figures they return, by their debug trace
 * and, where files can be written, by a directory left empty. finish() has to come before the
 * checks on the trace, as it ends the capture and hands over the lines. Tests that need a tmpfs
 * are skipped where it cannot be mounted.
 */
#include "bench/direct_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/disk_support.h"
#include "exec/context.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// symlink_status looks at the entry itself, so a dangling link counts as present. The error_code
// form returns false instead of throwing, which matters in the watcher thread of CancelWhen, where
// an exception would end the process.
bool hasFile(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

TEST(DirectFile, SafeThroughput) {
  // The rate is megabytes divided by seconds: 1 MB in 500ms gives 2. A negative time and a size of
  // zero or less give 0 as well.
  const struct {
    double mb;
    std::chrono::nanoseconds d;
    double want;
  } kCases[] = {
      {100, 2s, 50}, {1, 500ms, 2}, {50, 0ns, 0},  // a zero time gives 0, not an infinity
      {50, -1ns, 0}, {0, 1s, 0},    {-3, 1s, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mb);
    EXPECT_EQ(bench::safeThroughput(c.mb, c.d), c.want);
  }
}

TEST(DirectFile, TestPlan) {
  const auto& plan = bench::directTestPlan();
  ASSERT_EQ(plan.size(), 52u);
  EXPECT_EQ(plan[0].name, "direct-500mb.bin");
  EXPECT_EQ(plan[0].sizeMB, 500);
  EXPECT_EQ(plan[1].name, "direct-1gb.bin");
  EXPECT_EQ(plan[1].sizeMB, 1024);
  EXPECT_EQ(plan[2].name, "direct-chunk-01.bin");
  EXPECT_EQ(plan[51].name, "direct-chunk-50.bin");
  std::int64_t total = 0;
  for (const auto& t : plan) total += t.sizeMB;
  // 500 + 1024 = 1524, which leaves 50 MB for the fifty chunks.
  EXPECT_EQ(total, 1574);
}

TEST(DirectFile, BenchmarkFileWritesThePatternAndReadsItBack) {
  testsupport::TempDir dir;
  const std::string path = dir / "a/b/file.bin";  // parents are created
  // A link planted at the path is replaced, never followed.
  testsupport::writeFile(dir / "target", "keep");
  fs::create_directories(dir / "a/b");
  fs::create_symlink(dir / "target", path);

  auto r = bench::benchmarkFile(exec::Context::background(), path, 3);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_GT(r.write.count(), 0);
  EXPECT_GT(r.read.count(), 0);
  EXPECT_EQ(testsupport::readFile(dir / "target"), "keep");
  ASSERT_FALSE(fs::is_symlink(path));
  std::string data = testsupport::readFile(path);
  ASSERT_EQ(data.size(), 3u * 1048576);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The pattern is the offset modulo 256: byte 255 holds 255 and byte 256 starts again at 0.
    // Without the cast, a signed char would turn the values from 128 up into negative numbers.
    // FAIL returns, so a bad file gives one report and not millions.
    if (static_cast<unsigned char>(data[i]) != i % 256) FAIL() << "byte " << i;
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(DirectFile, BenchmarkFileRejectsInvalidSizesWithoutTouchingTheDisk) {
  testsupport::TempDir dir;
  const std::string path = dir / "existing.bin";
  testsupport::writeFile(path, "old");
  const struct {
    std::int64_t size;
    const char* want;
  } kCases[] = {{0, "taille invalide 0"}, {-5, "taille invalide -5"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    auto r = bench::benchmarkFile(exec::Context::background(), path, c.size);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.write.count(), 0);
    EXPECT_EQ(r.read.count(), 0);
    // The old content is still there, so the size is checked before the existing file is replaced.
    EXPECT_EQ(testsupport::readFile(path), "old");
  }
  EXPECT_FALSE(hasFile(dir / "x/never.bin"));
  (void)bench::benchmarkFile(exec::Context::background(), dir / "x/never.bin", 0);
  // Not even the parent directory is made: the size check also comes before that step.
  EXPECT_FALSE(hasFile(dir / "x"));
}

TEST(DirectFile, CleanupPaths) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "a", "1");
  fs::create_directories(dir / "full/sub");
  disktest::TraceCapture trace;
  // The last entry repeats the first, which is gone by then. A duplicate is thus just another
  // missing file, and like the empty name it leaves no trace line.
  bench::cleanupPaths({dir / "a", "", dir / "missing", dir / "full", dir / "a"});
  auto lines = trace.finish();
  EXPECT_FALSE(hasFile(dir / "a"));
  // Only the directory that cannot be removed is traced; the loop goes on past it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] Impossible de supprimer " + (dir / "full") + ": "))
      << lines[0];
}

TEST(DirectFile, EmptyDirectoryDoesNothing) {
  disktest::TraceCapture trace;
  auto m = bench::runDirectDiskTests(exec::Context::background(), "", {});
  EXPECT_EQ(m.WriteMBs, 0);
  EXPECT_EQ(m.ReadMBs, 0);
  EXPECT_TRUE(trace.finish().empty());
}

TEST(DirectFile, UnwritableDirectoryFailsEveryTest) {
  // Root is not held back by permission bits, so the directory is made unwritable by the mount
  // itself.
  disktest::TmpfsMount ro("ro,size=1m");
  if (!ro.ok()) GTEST_SKIP() << "needs root to mount a read-only tmpfs: " << ro.error();
  const bench::mountEntry mount{.MountPoint = ro.path(), .FSName = "tmpfs", .Source = "tmpfs"};
  disktest::TraceCapture trace;
  auto m = bench::runDirectDiskTests(exec::Context::background(), ro.path(), mount);
  auto lines = trace.finish();
  EXPECT_EQ(m.WriteMBs, 0);
  EXPECT_EQ(m.ReadMBs, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "[DEBUG] [3/6] Bench disque direct sur tmpfs (mnt=" + ro.path() + " fs=tmpfs)");
  EXPECT_EQ(lines[1], "[DEBUG] [3/6] Bench direct : écriture+lecture " + ro.path() +
                          "/direct-500mb.bin (500 MB)");
  EXPECT_EQ(lines[2], "[DEBUG] [3/6] Bench direct " + ro.path() +
                          "/direct-500mb.bin échoué: open " + ro.path() +
                          "/direct-500mb.bin: Read-only file system");
  EXPECT_EQ(lines[5],
            "[DEBUG] [3/6] Bench direct chunk 1/50 (" + ro.path() + "/direct-chunk-01.bin)");
  // Failure lines have the path right after "direct" or "chunk", while start lines have a colon or
  // a number such as 1/50 there. The slash in these prefixes therefore counts failures only.
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct /"), 2);
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct chunk /"), 50);
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] Impossible de supprimer"), 0);
  EXPECT_EQ(lines.back(),
            "[DEBUG] [3/6] Bench disque direct résumé -> write=0.00 MB/s read=0.00 MB/s");
}

TEST(DirectFile, SmallFileSystemKeepsOnlyTheChunks) {
  // 100 MB is too small for either large file (500 and 1024 MB) but has room for the 50 MB of all
  // the chunks.
  disktest::TmpfsMount small("size=100m");
  if (!small.ok()) GTEST_SKIP() << "needs root to mount a tmpfs: " << small.error();
  const bench::mountEntry mount{.MountPoint = small.path(), .FSName = "tmpfs", .Source = "tmpfs"};
  // The failed large files must leave their space free, or every chunk would fail too.
  auto totals = bench::runDirectDiskPlan(exec::Context::background(), small.path(), mount,
                                         bench::directTestPlan());
  // Only the chunks count: the failed files add nothing to the total.
  EXPECT_EQ(totals.megabytes, 50);
  EXPECT_GT(totals.write.count(), 0);
  EXPECT_GT(totals.read.count(), 0);
  EXPECT_TRUE(disktest::listNames(small.path()).empty());

  disktest::TraceCapture trace;
  auto m = bench::runDirectDiskTests(exec::Context::background(), small.path(), mount);
  auto lines = trace.finish();
  EXPECT_GT(m.WriteMBs, 0);
  EXPECT_GT(m.ReadMBs, 0);
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct /"), 2);
  for (const auto& l : lines) {
    if (l.starts_with("[DEBUG] [3/6] Bench direct /")) {
      // The open succeeds on this file system and the space runs out later, so the message must
      // name the write.
      EXPECT_NE(l.find("échoué: write "), std::string::npos) << l;
      EXPECT_NE(l.find(": No space left on device"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct chunk /"), 0);
  EXPECT_TRUE(disktest::listNames(small.path()).empty());
}

TEST(DirectFile, CancelledRunStopsAndLeavesNothing) {
  testsupport::TempDir dir;
  // CancelWhen works on its own copy of ctx, so the test relies on copies sharing one cancel
  // state.
  auto ctx = exec::Context::background();
  disktest::TraceCapture trace;
  bench::DirectDiskMetrics m;
  {
    // The first file showing up means that its write has begun, so the cancel comes in the middle
    // of it. The end of this block joins the watcher thread before the trace is read.
    disktest::CancelWhen cancel(ctx, [&] { return hasFile(dir / "direct-500mb.bin"); });
    m = bench::runDirectDiskTests(ctx, dir.path(), {});
    EXPECT_TRUE(cancel.fired());
  }
  auto lines = trace.finish();
  EXPECT_EQ(m.WriteMBs, 0);
  EXPECT_EQ(m.ReadMBs, 0);
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct " + dir.path() +
                                             "/direct-500mb.bin échoué: context canceled"),
            1);
  // The run still walks through the rest of the plan after the cancel, and each chunk fails in its
  // turn.
  EXPECT_EQ(disktest::countPrefix(lines, "[DEBUG] [3/6] Bench direct chunk /"), 50);
  EXPECT_TRUE(disktest::listNames(dir.path()).empty());
}

// The real interruption path: SIGINT to a process running the test, as the run driver gets it.
TEST(DirectFile, InterruptSignalStopsTheRunAndLeavesNothing) {
  testsupport::TempDir dir;
  // The run gets a process of its own, so the handlers and the SIGINT do not touch the test
  // process. The child answers through its exit code and leaves with _exit, which skips the exit
  // handlers and the unflushed output it inherited.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    exec::installInterruptHandlers();
    auto m = bench::runDirectDiskTests(exec::Context::background(), dir.path(), {});
    ::_exit(exec::interruptSignal() == SIGINT && m.WriteMBs == 0 && m.ReadMBs == 0 ? 0 : 1);
  }
  // The limit bounds the wait for the file. Once it has passed the signal is sent all the same, so
  // the child is still stopped and reaped.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!hasFile(dir / "direct-500mb.bin") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(200us);
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if the signal itself had killed the child; a normal exit shows that the handler took it
  // and the run came back by itself.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(disktest::listNames(dir.path()).empty());
}

}  // namespace
