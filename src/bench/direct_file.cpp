/*
 * Measures sequential disk speed by writing a fixed set of files and reading each one back, with
 * both passes timed. A plan lists the files; each goes through benchmarkFile, and the sizes and
 * times of those that succeed are summed and divided into one write and one read rate. A failed
 * file is logged and left out, and the plan goes on. The files are removed together after the last
 * test, so the disk must hold the whole plan at once.
 */
#include "bench/direct_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/values.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using exec::Fd;
using exec::sysError;
// One MiB is exactly 16 of these blocks, so every write in benchmarkFile is a full block.
constexpr std::size_t kBlock = 65536;
constexpr std::uint64_t kMiB = 1048576;
// Also the total shown in the chunk log lines, whatever plan is passed in.
constexpr int kChunks = 50;

std::vector<DirectTest> makePlan() {
  std::vector<DirectTest> plan = {
      {.name = fmt::format("direct-{}.bin", "500mb"), .sizeMB = 500},
      {.name = fmt::format("direct-{}.bin", "1gb"), .sizeMB = 1024},
  };
  for (int i = 1; i <= kChunks; ++i) {
    plan.push_back({.name = fmt::format("direct-chunk-{:02d}.bin", i),
                    .sizeMB = 1,
                    .chunk = true,
                    .index = i});
  }
  return plan;
}

}  // namespace

const std::vector<DirectTest>& directTestPlan() {
  static const std::vector<DirectTest> plan = makePlan();
  return plan;
}

// For the built-in plan this is 500 + 1024 + 50 * 1 = 1574.
std::int64_t directTestPlanMB() {
  std::int64_t total = 0;
  for (const DirectTest& t : directTestPlan()) total += t.sizeMB;
  return total;
}

// A failure while writing removes the file and returns no times; from the close onwards a failure
// keeps the write time and leaves the file to the caller's clean-up.
FileBenchResult benchmarkFile(const exec::Context& ctx, const std::string& path,
                              std::int64_t sizeMB) {
  // Must come before the cast to unsigned below, where a negative size would become a huge one.
  if (sizeMB < 1) return {.error = fmt::format("taille invalide {}", sizeMB)};
  ::unlink(path.c_str());
  // The parent is found lexically: "/a/b.bin/.." cleans to "/a".
  if (auto dir = exec::makeDirs(exec::cleanPath(path + "/.."), 0755); !dir.ok()) {
    return {.error = dir.error()};
  }

  // The name may sit in a shared directory: never follow or reuse what is already there.
  auto created = exec::createNew(path, 0644);
  if (!created) return {.error = created.error()};
  Fd out = std::move(created).value();
  // A partial file would keep the space it took from the tests after this one.
  auto failWrite = [&](std::string error) {
    if (out.valid()) out.close();
    ::unlink(path.c_str());
    return FileBenchResult{.error = std::move(error)};
  };

  std::vector<unsigned char> writeBuf(kBlock);
  std::vector<unsigned char> readBuf(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) writeBuf[i] = static_cast<unsigned char>(i % 256);

  const auto writeStart = Clock::now();
  for (std::uint64_t left = static_cast<std::uint64_t>(sizeMB) * kMiB; left > 0;) {
    // Checked before each block, so a cancelled run stops after at most one more 64 KiB write.
    if (ctx.done()) return failWrite(ctx.err());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    auto written = exec::writeAll(
        out.get(), std::string_view(reinterpret_cast<const char*>(writeBuf.data()), n), path);
    if (!written) return failWrite(written.error());
    left -= n;
  }
  // Inside the timed span, or the figure would mostly show copying into the page cache. It must
  // also precede the fadvise below, which cannot drop dirty pages. The error text is built before
  // failWrite runs, whose close and unlink could change errno.
  if (::fsync(out.get()) != 0) return failWrite(sysError("fsync", path, errno));
  const auto writeTime = Clock::now() - writeStart;

  // The pages just written are still cached: drop them so the read pass measures the device.
  (void)::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (out.close() != 0) return {.write = writeTime, .error = sysError("close", path, errno)};

  // Reopened by name: it must still be the regular file just written, not a link or a FIFO put
  // in its place.
  auto reopened = exec::openForRead(path, exec::FileRules{});
  if (!reopened) return {.write = writeTime, .error = reopened.error()};
  Fd in = std::move(reopened).value();
  // Started after the open, so only the reads are timed; the data itself is not compared.
  const auto readStart = Clock::now();
  for (;;) {
    if (ctx.done()) return {.write = writeTime, .error = ctx.err()};
    ssize_t n = ::read(in.get(), readBuf.data(), kBlock);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;  // the context check above notices an interruption
      return {.write = writeTime, .error = sysError("read", path, errno)};
    }
  }
  const auto readTime = Clock::now() - readStart;
  return {.write = writeTime, .read = readTime, .error = {}};
}

void cleanupPaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    if (std::remove(path.c_str()) == 0) continue;
    // Saved because the lstat below may overwrite errno, and the log needs the cause of the failed
    // remove.
    const int err = errno;
    // A read-only file system answers EROFS even for a name that is not there.
    struct stat st{};
    if (err == ENOENT || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) continue;
    exec::debugf("Impossible de supprimer {}: {}", path, sysError("remove", path, err));
  }
}

// A zero or negative duration gives 0 instead of a division by zero, and the negated comparison
// catches NaN as well. 1574 MB in 2 s gives 787.
double safeThroughput(double megabytes, std::chrono::nanoseconds duration) {
  if (duration.count() <= 0 || !(megabytes > 0)) return 0;
  return megabytes / (static_cast<double>(duration.count()) / 1e9);
}

DirectDiskTotals runDirectDiskPlan(const exec::Context& ctx, const std::string& dir,
                                   const mountEntry& mount, const std::vector<DirectTest>& plan) {
  exec::debugf("[3/6] Bench disque direct sur {} (mnt={} fs={})", mount.Source, mount.MountPoint,
               mount.FSName);
  DirectDiskTotals totals;
  std::vector<std::string> paths;
  paths.reserve(plan.size());
  for (const auto& test : plan) {
    std::string path = cleanPath(dir + "/" + test.name);
    // Recorded before the test runs, so the clean-up also reaches files left by a failed read.
    paths.push_back(path);
    if (test.chunk) {
      exec::debugf("[3/6] Bench direct chunk {}/{} ({})", test.index, kChunks, path);
    } else {
      exec::debugf("[3/6] Bench direct : écriture+lecture {} ({} MB)", path, test.sizeMB);
    }
    FileBenchResult r = benchmarkFile(ctx, path, test.sizeMB);
    if (!r.ok()) {
      if (test.chunk) {
        exec::debugf("[3/6] Bench direct chunk {} échoué: {}", path, r.error);
      } else {
        exec::debugf("[3/6] Bench direct {} échoué: {}", path, r.error);
      }
      // Neither size nor time is counted, not even a write time that was measured, so both rates
      // rest on the same files.
      continue;
    }
    totals.megabytes += static_cast<double>(test.sizeMB);
    totals.write += r.write;
    totals.read += r.read;
  }
  cleanupPaths(paths);
  return totals;
}

DirectDiskMetrics runDirectDiskTests(const exec::Context& ctx, const std::string& dir,
                                     const mountEntry& mount) {
  // With an empty directory the test files would land in "/".
  if (dir.empty()) return {};
  // The rates are total size over total time, not a mean of rates per file: 500 MB in 1 s and 1024
  // MB in 3 s give 1524 / 4 = 381 MB/s.
  DirectDiskTotals t = runDirectDiskPlan(ctx, dir, mount, directTestPlan());
  DirectDiskMetrics m{.WriteMBs = exec::round2(safeThroughput(t.megabytes, t.write)),
                      .ReadMBs = exec::round2(safeThroughput(t.megabytes, t.read))};
  exec::debugf("[3/6] Bench disque direct résumé -> write={:.2f} MB/s read={:.2f} MB/s", m.WriteMBs,
               m.ReadMBs);
  return m;
}

}  // namespace bench
