// Removal of fio scratch files left behind by killed runs: only fio's own names, only regular
// files, only when last modified more than an hour ago.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bench/disk.h"
#include "support/helpers.h"

namespace {

using std::chrono::system_clock;
using testsupport::TempDir;

// A fixed present, handed to the function under test, so the ages do not depend on the real clock
// or on how long the test takes. The first file name below carries this time less 7200 seconds, in
// nanoseconds.
constexpr time_t kNow = 1'800'000'000;

// Sets access and modification time alike, on a symbolic link itself and not on its target. A
// failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on.
void setModified(const std::string& path, time_t sec, long nsec = 0) {
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sorted because a directory iterator promises no order, and the result is compared with a sorted
// list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StaleFioScratch, RemovesOnlyOldFioScratchFiles) {
  enum Kind { File, Directory, Symlink };
  const struct {
    const char* name;
    Kind kind;
    time_t age;  // seconds before kNow
    // Added to the file's time, so it makes the file younger: an age of 3601 with 999999999 here
    // is 3600.000000001 seconds, the smallest step past the hour.
    long nsec = 0;
    bool removed;
  } kCases[] = {
      {.name = "bench-1799992800000000000.fio", .kind = File, .age = 7200, .removed = true},
      {.name = "bench-1.fio", .kind = File, .age = 30 * 86400, .removed = true},
      // Just past the hour, by one nanosecond.
      {.name = "bench-2.fio", .kind = File, .age = 3601, .nsec = 999999999, .removed = true},
      // Exactly an hour is not more than an hour; a fresh file may belong to a running fio.
      {.name = "bench-3.fio", .kind = File, .age = 3600, .removed = false},
      {.name = "bench-4.fio", .kind = File, .age = 60, .removed = false},
      {.name = "bench-5.fio", .kind = File, .age = -86400, .removed = false},  // in the future
      // Not a name fio was given.
      {.name = "bench-.fio", .kind = File, .age = 7200, .removed = false},
      {.name = "bench-12a.fio", .kind = File, .age = 7200, .removed = false},
      {.name = "bench--12.fio", .kind = File, .age = 7200, .removed = false},
      {.name = "bench-12.fio.keep", .kind = File, .age = 7200, .removed = false},
      {.name = "xbench-12.fio", .kind = File, .age = 7200, .removed = false},
      {.name = "BENCH-12.FIO", .kind = File, .age = 7200, .removed = false},
      {.name = "bench-12.fi", .kind = File, .age = 7200, .removed = false},
      {.name = "direct-500mb.bin", .kind = File, .age = 7200, .removed = false},
      // Not a regular file.
      {.name = "bench-6.fio", .kind = Directory, .age = 7200, .removed = false},
      {.name = "bench-7.fio", .kind = Symlink, .age = 7200, .removed = false},
  };
  TempDir dir;
  // Holds the link's target outside the directory being cleaned, where a removal that followed the
  // link would show.
  TempDir elsewhere;
  const std::string target = elsewhere / "target";
  testsupport::writeFile(target, "not ours\n");
  // The target is two hours old as well, so its age would not protect it if the link were
  // followed.
  setModified(target, kNow - 7200);
  std::vector<std::string> kept;
  for (const auto& c : kCases) {
    const std::string path = dir / c.name;
    if (c.kind == File) testsupport::writeFile(path, "scratch\n");
    if (c.kind == Directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    if (c.kind == Symlink) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    // Has to come after the file is created and written, since both set its time from the real
    // clock.
    setModified(path, kNow - c.age, c.nsec);
    if (!c.removed) kept.push_back(c.name);
  }
  std::sort(kept.begin(), kept.end());

  // One call for all rows together: a wrongly removed or wrongly kept file then appears as a
  // difference between the two lists of names.
  bench::removeStaleFioScratch(dir.path(), system_clock::from_time_t(kNow));

  EXPECT_EQ(names(dir.path()), kept);
  EXPECT_EQ(testsupport::readFile(target), "not ours\n");
}

TEST(StaleFioScratch, FarFutureFileTimeIsKept) {
  TempDir dir;
  testsupport::writeFile(dir / "bench-9.fio", "x");
  // Far beyond the roughly 9.2e9 seconds that a signed 64-bit count of nanoseconds can hold. An
  // age worked out by plain conversion could overflow and make this file look old.
  setModified(dir / "bench-9.fio", std::numeric_limits<time_t>::max() / 2);
  bench::removeStaleFioScratch(dir.path(), system_clock::from_time_t(kNow));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"bench-9.fio"});
}

// There is nothing to compare: the test passes when neither call throws or crashes.
TEST(StaleFioScratch, MissingDirectoryIsIgnored) {
  TempDir dir;
  bench::removeStaleFioScratch(dir / "absent", system_clock::from_time_t(kNow));
  bench::removeStaleFioScratch("", system_clock::from_time_t(kNow));
}

}  // namespace
