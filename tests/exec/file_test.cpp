// The checks on paths another user may have prepared: what is refused, and that nothing blocks.
#include "exec/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr uid_t kNobody = 65534;

TEST(File, OpenForAppendRefusesWhatAnotherUserCouldHavePrepared) {
  const bool root = geteuid() == 0;
  TempDir dir;
  const std::string path = dir / "debug.log";
  const std::string target = dir / "target";
  testsupport::writeFile(target, "untouched\n", 0600);
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* reason;  // "" when the open succeeds
    bool needsRoot = false;
  } kCases[] = {
      {"missing: created", [] {}, ""},
      {"own file", [&] { testsupport::writeFile(path, "old\n", 0600); }, ""},
      {"link", [&] { fs::create_symlink(target, path); }, "symbolic link refused"},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere", path); },
       "symbolic link refused"},
      {"FIFO without reader", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
       "a FIFO, not a regular file"},
      {"world-writable", [&] { testsupport::writeFile(path, "", 0666); },
       "writable by group or others"},
      // Owner and mode are the target's: only the link count tells.
      {"second name of a private file", [&] { ASSERT_EQ(link(target.c_str(), path.c_str()), 0); },
       "hard link refused (2 names)"},
      {"another user's",
       [&] {
         testsupport::writeFile(path, "", 0644);
         ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
       },
       "owned by another user (uid 65534)", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    fs::remove(path);
    c.setup();
    exec::OpenFailure why = exec::OpenFailure::Error;
    auto fd = exec::openForAppend(path, exec::FileRules{}, 0644, AT_FDCWD, &why);
    if (*c.reason == 0) {
      ASSERT_TRUE(fd.ok()) << fd.error();
      ASSERT_TRUE(exec::writeAll(fd->get(), "new\n", path).ok());
      EXPECT_TRUE(testsupport::readFile(path).ends_with("new\n"));
      continue;
    }
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error(), "open " + path + ": " + c.reason);
    EXPECT_EQ(why, exec::OpenFailure::Refused);
    EXPECT_EQ(testsupport::readFile(target), "untouched\n");
  }
}

// Callers branch on the result's own kind and errno: nothing beside it, no errno read after.
TEST(File, FailuresCarryTheirKindAndErrno) {
  TempDir dir;
  testsupport::writeFile(dir / "f", "0123456789");
  fs::create_symlink(dir / "f", dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  using K = exec::ErrorKind;
  const struct {
    const char* name;
    std::function<exec::Error()> call;
    K kind;
    int errnum;
  } kCases[] = {
      {"missing", [&] { return exec::readChecked(dir / "none", {}).fault(); }, K::NotFound, ENOENT},
      {"directory", [&] { return exec::readChecked(dir.path(), {}).fault(); }, K::IsDirectory, 0},
      {"link", [&] { return exec::readChecked(dir / "link", {}).fault(); }, K::Refused, ELOOP},
      {"fifo", [&] { return exec::openForAppend(dir / "fifo", {}, 0600).fault(); }, K::Refused,
       ENXIO},
      {"too large", [&] { return exec::readChecked(dir / "f", {.maxBytes = 9}).fault(); },
       K::Refused, 0},
      {"exists", [&] { return exec::createNew(dir / "f", 0600).fault(); }, K::Exists, EEXIST},
      {"not a directory", [&] { return exec::openDirectory(dir / "f").fault(); }, K::Refused,
       ENOTDIR},
      {"no directory", [&] { return exec::openDirectory(dir / "none").fault(); }, K::NotFound,
       ENOENT},
      {"closed pipe",
       [&] {
         int p[2];
         EXPECT_EQ(pipe(p), 0);
         close(p[0]);
         // As in the client, which ignores SIGPIPE: the write fails instead.
         const auto old = std::signal(SIGPIPE, SIG_IGN);
         exec::Error e = exec::writeAll(p[1], "x", "pipe").fault();
         std::signal(SIGPIPE, old);
         close(p[1]);
         return e;
       },
       K::Other, EPIPE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const exec::Error e = c.call();
    EXPECT_EQ(e.kind, c.kind) << e.text;
    EXPECT_EQ(e.errnum, c.errnum) << e.text;
    EXPECT_FALSE(e.text.empty());
  }
}

TEST(File, ReadCheckedBoundsTheSizeAndTellsMissingFromDirectory) {
  TempDir dir;
  exec::OpenFailure why = exec::OpenFailure::Error;
  EXPECT_FALSE(exec::readChecked(dir / "none", {}, AT_FDCWD, &why).ok());
  EXPECT_EQ(why, exec::OpenFailure::Missing);
  EXPECT_FALSE(exec::readChecked(dir.path(), {}, AT_FDCWD, &why).ok());
  EXPECT_EQ(why, exec::OpenFailure::Directory);

  testsupport::writeFile(dir / "f", std::string(10, 'x'));
  EXPECT_EQ(exec::readChecked(dir / "f", {.maxBytes = 10}).value(), std::string(10, 'x'));
  auto big = exec::readChecked(dir / "f", {.maxBytes = 9}, AT_FDCWD, &why);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "open " + (dir / "f") + ": larger than 9 bytes");
  EXPECT_EQ(why, exec::OpenFailure::Refused);
  // The kind is set only on failure.
  why = exec::OpenFailure::Missing;
  EXPECT_TRUE(exec::readChecked(dir / "f", {.maxBytes = 10}, AT_FDCWD, &why).ok());
  EXPECT_EQ(why, exec::OpenFailure::Missing);
  // Files whose size says 0: one that gives more than the bound is refused; a failing read (memory
  // at address 0) is an error, not a refusal.
  auto grown = exec::readChecked("/proc/self/status", {.maxBytes = 9}, AT_FDCWD, &why);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), "open /proc/self/status: larger than 9 bytes");
  EXPECT_EQ(why, exec::OpenFailure::Refused);
  auto unreadable = exec::readChecked("/proc/self/mem", {}, AT_FDCWD, &why);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "read /proc/self/mem: Input/output error");
  EXPECT_EQ(why, exec::OpenFailure::Error);

  // A secret must not be readable by others.
  testsupport::writeFile(dir / "token", "t", 0640);
  EXPECT_FALSE(exec::readChecked(dir / "token", {.refuseSharedRead = true}).ok());
  ASSERT_EQ(chmod((dir / "token").c_str(), 0600), 0);
  EXPECT_TRUE(exec::readChecked(dir / "token", {.refuseSharedRead = true}).ok());
}

// A scratch directory must be ours alone, below directories no one else can swap.
TEST(File, PrivateDirectoriesAndTrustedPaths) {
  const bool root = geteuid() == 0;
  TempDir dir;
  const std::string d = dir / "bench-client";
  const struct {
    const char* name;
    std::function<void()> setup;
    bool privateDir;
    bool trusted;  // checkTrustedPath of d
    bool needsRoot = false;
  } kCases[] = {
      {"own 0755", [&] { fs::create_directory(d); }, true, true},
      {"own 0775", [&] { fs::create_directory(d), chmod(d.c_str(), 0775); }, false, false},
      {"own 1777 (sticky)", [&] { fs::create_directory(d), chmod(d.c_str(), 01777); }, false, true},
      // A link of our own (/var/run -> /run) stands for its target, itself checked.
      {"own link to an own directory", [&] { fs::create_symlink(dir.path(), d); }, false, true},
      {"own link to a shared directory",
       [&] {
         fs::create_directory(dir / "shared"), chmod((dir / "shared").c_str(), 0777);
         fs::create_symlink(dir / "shared", d);
       },
       false, false},
      {"another user's link to an own directory",
       [&] {
         fs::create_symlink(dir.path(), d);
         ASSERT_EQ(lchown(d.c_str(), kNobody, kNobody), 0);
       },
       false, false, true},
      {"another user's 0755",
       [&] {
         fs::create_directory(d);
         ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
       },
       false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    fs::remove(d);
    c.setup();
    EXPECT_EQ(exec::openPrivateDir(d).ok(), c.privateDir);
    EXPECT_EQ(exec::checkTrustedPath(d).ok(), c.trusted);
  }

  // Nothing is made below a directory another user can write.
  fs::remove(d);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  auto made = exec::makeTrustedDirs(d + "/a/b", 0755);
  EXPECT_EQ(made.error(), "open " + d + ": writable by group or others");
  EXPECT_FALSE(fs::exists(d + "/a"));
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  EXPECT_TRUE(exec::makeTrustedDirs(d + "/a/b", 0755).ok());
  EXPECT_TRUE(fs::is_directory(d + "/a/b"));
}

}  // namespace
