/*
 * Checks how the benchmark picks the directory it writes in: mount table text becomes entries
 * sorted by longest mount point, a path is matched to the entry that covers it, and a candidate is
 * taken when that entry is a physical disk. The MountTable tests take these steps one by one; the
 * BenchDir tests run the choice against a scratch root, where the directories are really created.
 * The chosen path does not contain that root, so a test must put the root in front before it looks
 * at the disk. TMPDIR, the umask and the working directory belong to the whole process and are put
 * back after use.
 */
#include "bench/bench_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "bench/disk_support.h"
#include "config/scoped_config.h"
#include "support/helpers.h"

namespace {

using bench::mountEntry;
namespace fs = std::filesystem;

// Goes through the parser instead of building entries by hand, so the tests of the lookup and of
// the choice get the order they depend on: longest mount point first.
std::vector<mountEntry> table(const std::string& fixtureName) {
  return bench::parseMountTable(testsupport::fixture("mounts/" + fixtureName));
}

TEST(MountTable, ParsesDecodesAndSortsLongestFirst) {
  auto t = table("quirks.txt");
  // Blank, white-space-only, one- and two-field lines are gone.
  std::vector<std::string> points;
  for (const auto& m : t) points.push_back(m.MountPoint);
  // The lengths compared are those of the decoded names: 18, 14, 14, 9, 5, 5, 5, 4 and 1
  // characters. The first one counts its undecoded \011 as four.
  EXPECT_EQ(points,
            (std::vector<std::string>{"/media/tab\\011name", "/media/My Disk", "/mnt/nas share",
                                      "/srv/data", "/home", "/data", "/data", "/tmp", "/"}));
  EXPECT_EQ(
      t[2],
      (mountEntry{.MountPoint = "/mnt/nas share", .FSName = "cifs", .Source = "//nas/My Share"}));
  // Equal lengths keep the table's order: the tmpfs at /data was listed first.
  EXPECT_EQ(t[5].FSName, "tmpfs");
  EXPECT_EQ(t[6].FSName, "ext4");
  EXPECT_EQ(t[7].FSName, "TMPFS");  // the type stays as written
}

// Another user's FUSE mount names the source it likes: it is no disk to write the benchmark on.
TEST(MountTable, OtherUsersFuseMountsAreLeftOut) {
  // Both FUSE lines carry a user_id, so its presence alone does not decide: the one with 1000 is
  // dropped, the fuseblk one with 0 stays. The result is again sorted by length, which moves the
  // root from first to last.
  auto t = bench::parseMountTable(
      "/dev/sda2 / ext4 rw,relatime 0 0\n"
      "/dev/sdz1 /home/alice/disk fuse rw,nosuid,nodev,relatime,user_id=1000,group_id=1000 0 0\n"
      "/dev/sdb1 /mnt/windows fuseblk rw,relatime,user_id=0,group_id=0,allow_other 0 0\n");
  std::vector<std::string> points;
  for (const auto& m : t) points.push_back(m.MountPoint);
  EXPECT_EQ(points, (std::vector<std::string>{"/mnt/windows", "/"}));
}

TEST(MountTable, RealCaptureAndUnreadableTable) {
  auto t = table("this_machine.txt");
  ASSERT_FALSE(t.empty());
  // No absolute mount point is shorter than "/", so the root entry ends up last.
  EXPECT_EQ(t.back(), (mountEntry{.MountPoint = "/", .FSName = "ext4", .Source = "/dev/vda"}));
  // Comparing neighbours is enough to prove the order of the whole table. The loop starts at 1 so
  // that t[i - 1] exists.
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_GE(t[i - 1].MountPoint.size(), t[i].MountPoint.size());
  }

  testsupport::TempDir root;
  // The scratch root has no proc/mounts yet: a table that cannot be read gives an empty list, not
  // an error, and the choice of a directory has to cope with that.
  EXPECT_TRUE(bench::parseProcMounts(platform::Root(root.path())).empty());
  testsupport::writeFile(root / "proc/mounts", testsupport::fixture("mounts/boot_efi.txt"));
  auto fromRoot = bench::parseProcMounts(platform::Root(root.path()));
  ASSERT_EQ(fromRoot.size(), 5u);
  EXPECT_EQ(fromRoot.front().MountPoint, "/boot/efi");
}

TEST(MountTable, DecodeMountField) {
  // In these literals "\\040" is four characters, a backslash and three digits, and they become
  // one space.
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"/media/My\\040Disk", "/media/My Disk"},
      {"\\040\\040", "  "},
      {"a\\011b", "a\\011b"},  // only \040 is decoded
      {"a\\04", "a\\04"},      // cut short
      {"a\\\\040", "a\\ "},    // the backslash before it is kept as it is
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bench::decodeMountField(c.in), c.want);
  }
}

TEST(MountTable, PseudoAndPhysicalMounts) {
  // A type added to the list or taken from it changes the count and fails here, even when no row
  // below names that type.
  EXPECT_EQ(bench::mountPseudoTypes.size(), 12u);
  // The two answers are separate columns because one is not the opposite of the other: proc, cifs
  // and an xfs with an empty source are neither. Physical needs both a type that is not pseudo and
  // a source under /dev/, with outer spaces ignored. So tmpfs on /dev/sda2 fails by its type, and
  // ext4 on "sda2" fails by its source.
  const struct {
    mountEntry m;
    bool pseudo;
    bool physical;
  } kCases[] = {
      {{.MountPoint = "/", .FSName = "ext4", .Source = "/dev/sda2"}, false, true},
      {{.MountPoint = "/tmp", .FSName = "TMPFS", .Source = "tmpfs"}, true, false},
      {{.MountPoint = "/tmp", .FSName = "tmpfs", .Source = "/dev/sda2"}, true, false},
      {{.MountPoint = "/", .FSName = "overlay", .Source = "overlay"}, true, false},
      {{.MountPoint = "/snap/x", .FSName = "squashfs", .Source = "/dev/loop3"}, true, false},
      {{.MountPoint = "/x", .FSName = "Cgroup2", .Source = "cgroup2"}, true, false},
      {{.MountPoint = "/proc", .FSName = "proc", .Source = "proc"}, false, false},  // not listed
      {{.MountPoint = "/mnt", .FSName = "cifs", .Source = "//nas/share"}, false, false},
      {{.MountPoint = "/", .FSName = "xfs", .Source = ""}, false, false},
      {{.MountPoint = "/", .FSName = "xfs", .Source = " /dev/nvme0n1p2 "}, false, true},
      {{.MountPoint = "/", .FSName = "btrfs", .Source = "/dev/mapper/vg-root"}, false, true},
      {{.MountPoint = "/", .FSName = "ext4", .Source = "sda2"}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.m.FSName + " " + c.m.Source);
    EXPECT_EQ(bench::isPseudoMountType(c.m.FSName), c.pseudo);
    EXPECT_EQ(bench::isPhysicalMount(c.m), c.physical);
  }
}

TEST(MountTable, FindMountForPath) {
  auto quirks = table("quirks.txt");
  // The path is cleaned first and then matched by whole components. "/home/../srv//data/./x/"
  // becomes "/srv/data/x", which lies under /srv/data, while "/tmp2/x" only shares its first
  // letters with /tmp and goes to the root entry.
  const struct {
    const char* path;
    const char* wantPoint;  // "" for the empty entry
    const char* wantSource;
  } kCases[] = {
      {"/media/My Disk/photos", "/media/My Disk", "/dev/sdb1"},
      {"/homework/x", "/", "/dev/sda2"},  // /home is not a mount of /homework
      {"/home", "/home", "/dev/sdg1"},
      {"/home/x", "/home", "/dev/sdg1"},
      {"/home/../srv//data/./x/", "/srv/data", "/dev/sdf1"},
      {"/data/x", "/data", "/dev/sdh1"},  // the later of two on one point, the visible one
      {"/tmp", "/tmp", "TMPFS"},
      {"/tmp2/x", "/", "/dev/sda2"},
      {"/var/tmp", "/", "/dev/sda2"},
      {"/tmp/../var", "/", "/dev/sda2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto m = bench::findMountForPath(c.path, quirks);
    EXPECT_EQ(m.MountPoint, c.wantPoint);
    // The mount point alone would not do: two entries share /data, and only the source tells which
    // of them was picked.
    EXPECT_EQ(m.Source, c.wantSource);
  }
  // Without a root entry, nothing covers /var; an empty mount point covers nothing.
  std::vector<mountEntry> partial = {{.MountPoint = "/home", .FSName = "ext4", .Source = "/dev/a"},
                                     {.MountPoint = "", .FSName = "ext4", .Source = "/dev/b"}};
  EXPECT_TRUE(bench::findMountForPath("/var/tmp", partial).empty());
  EXPECT_TRUE(bench::findMountForPath("/var/tmp", {}).empty());
}

TEST(MountTable, CleanPath) {
  // A ".." removes the component before it. At the root there is nothing to remove and it
  // vanishes, but at the start of a relative path it must stay: in "a/../../b" the first ".." uses
  // up "a" and the second is kept, giving "../b". A path with nothing left is written as ".".
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"./", "."},         {"a/b/..", "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bench::cleanPath(c.in), c.want);
  }
}

TEST(BenchDir, Candidates) {
  disktest::ConfigReset reset;
  const char* old = std::getenv("TMPDIR");
  // Copied into a string at once, because the setenv and unsetenv calls below may invalidate the
  // pointer getenv returned. nullopt records that the variable was not set, which is not the same
  // as set to nothing.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  reset->runtime.temp_dir = "/srv/scratch";
  // An unset TMPDIR and an empty one must give the same result, so each has its row.
  const struct {
    std::optional<std::string> tmpdir;
    const char* third;
  } kCases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/scratch/t", "/scratch/t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.third);
    if (c.tmpdir) {
      // The 1 makes setenv overwrite. The third row needs it, since the second has left an empty
      // TMPDIR behind.
      setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(bench::benchDirCandidates(),
              (std::vector<std::string>{"/srv/scratch", "/var/tmp", c.third}));
    EXPECT_EQ(bench::tmpDirBase(), c.third);
  }
  // Later tests in this process read the same environment. The checks in the loop are EXPECTs,
  // which do not leave the function when they fail, so a failed row does not skip this step.
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The umask can be read only by setting it, so it is 0 for a moment and then put back. Call this
// where no other thread is creating files.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Runs in a known working directory, for the relative candidate.
struct InDir {
  explicit InDir(const char* dir) {
    char buf[PATH_MAX];
    // If getcwd fails, saved stays empty, and the chdir in the destructor then shows up as a test
    // failure.
    if (::getcwd(buf, sizeof buf)) saved = buf;
    EXPECT_EQ(::chdir(dir), 0);
  }
  // Being a destructor, this also runs when an ASSERT returns early; without it the tests that
  // follow would run in the other directory.
  ~InDir() { EXPECT_EQ(::chdir(saved.c_str()), 0); }
  std::string saved;
};

// The choice runs against a scratch root: the mount table's paths and the candidates are paths
// under that root, where the directories are really created.
TEST(BenchDir, ChoosesFromMountTables) {
  // The row with the relative temp_dir depends on this: "rel/../scratch/" taken from /usr cleans
  // to "/usr/scratch", and the directory is then created as /usr/scratch/bench-client under the
  // scratch root.
  InDir inUsr("/usr");
  // The rows pin the order of the choice. First comes the first candidate that lies on a physical
  // mount and can hold a directory; then a physical mount point itself, longest first; then
  // fallbackBase. In the boot_efi rows the candidates give nothing, so /boot/efi is taken when it
  // exists and "/" when it does not.
  const struct {
    const char* name;
    const char* fixture;  // "" for an unreadable table
    std::vector<std::string> candidates;
    std::string fallbackBase;
    std::vector<std::string> dirs;   // mount points that exist
    std::vector<std::string> files;  // mount points that are files
    std::string wantDir;
    mountEntry wantMount;
  } kCases[] = {
      {.name = "tmpfs /tmp is skipped, /var/tmp lies on the physical root",
       .fixture = "tmpfs_tmp.txt",
       .candidates = {"/tmp", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {},
       .wantDir = "/var/tmp/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "ext4", .Source = "/dev/sda2"}},
      {.name = "overlay-only container falls back to TMPDIR",
       .fixture = "overlay_container.txt",
       .candidates = {"/tmp", "/var/tmp", "/scratch"},
       .fallbackBase = "/scratch",
       .dirs = {},
       .files = {},
       .wantDir = "/scratch/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "overlay", .Source = "overlay"}},
      {.name = "bind-mounted files cannot hold the directory",
       .fixture = "container_binds.txt",
       .candidates = {"/tmp", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {"/etc/resolv.conf", "/etc/hostname", "/etc/hosts"},
       .wantDir = "/tmp/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "overlay", .Source = "overlay"}},
      {.name = "no candidate on a disk: /boot/efi first by length",
       .fixture = "boot_efi.txt",
       .candidates = {"/tmp", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {"/boot/efi"},
       .files = {},
       .wantDir = "/boot/efi/bench-client",
       .wantMount = {.MountPoint = "/boot/efi", .FSName = "vfat", .Source = "/dev/nvme0n1p1"}},
      {.name = "/boot/efi missing: the root mount is next",
       .fixture = "boot_efi.txt",
       .candidates = {"/tmp", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {},
       .wantDir = "/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "ext4", .Source = "/dev/nvme0n1p2"}},
      {.name = "empty temp_dir is skipped",
       .fixture = "tmpfs_tmp.txt",
       .candidates = {"", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {},
       .wantDir = "/var/tmp/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "ext4", .Source = "/dev/sda2"}},
      {.name = "relative temp_dir is taken against the working directory",
       .fixture = "tmpfs_tmp.txt",
       .candidates = {"rel/../scratch/", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {},
       .wantDir = "/usr/scratch/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "ext4", .Source = "/dev/sda2"}},
      {.name = "a candidate that is a file is skipped",
       .fixture = "tmpfs_tmp.txt",
       .candidates = {"/srv/file", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {"/srv/file"},
       .wantDir = "/var/tmp/bench-client",
       .wantMount = {.MountPoint = "/", .FSName = "ext4", .Source = "/dev/sda2"}},
      {.name = "upper-case TMPFS counts as pseudo",
       .fixture = "quirks.txt",
       .candidates = {"/tmp", "/srv/data/x", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {},
       .wantDir = "/srv/data/x/bench-client",
       .wantMount = {.MountPoint = "/srv/data", .FSName = "xfs", .Source = "/dev/sdf1"}},
      {.name = "unreadable table: TMPDIR fallback with the empty entry",
       .fixture = "",
       .candidates = {"/tmp", "/var/tmp", "/tmp"},
       .fallbackBase = "/tmp",
       .dirs = {},
       .files = {},
       .wantDir = "/tmp/bench-client",
       .wantMount = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    // The paths are absolute, so they are appended as strings: the / operator of std::filesystem
    // drops its left side when the right side starts with a slash, and the directory would land
    // outside the scratch root.
    for (const auto& d : c.dirs) fs::create_directories(root.path() + d);
    for (const auto& f : c.files) testsupport::writeFile(root.path() + f, "x");
    // An empty fixture name gives the empty table that parseProcMounts returns when it cannot read
    // one.
    auto t = *c.fixture ? table(c.fixture) : std::vector<mountEntry>{};
    auto got =
        bench::chooseBenchDirFrom(platform::Root(root.path()), t, c.candidates, c.fallbackBase);
    EXPECT_EQ(got.dir, c.wantDir);
    EXPECT_EQ(got.mount, c.wantMount);
    struct stat st{};
    // An ASSERT, because after a failed stat the checks below would only look at a zeroed struct.
    ASSERT_EQ(::stat((root.path() + got.dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode asked for is cut by the umask, so the expected one is computed: 0755 under a umask
    // of 022, but 0700 under 077.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  }
}

// Another user's "bench-client" (or a link there) keeps the benchmark on its base: a fresh,
// private directory beside it, never their choice and never another file system. A link of our
// own on the way counts as its target.
TEST(BenchDir, SquattedNameGivesAFreshDirectoryBeside) {
  const std::vector<mountEntry> t = table("tmpfs_tmp.txt");  // /var/tmp on /dev/sda2
  // A row with a wantBase expects a new directory whose ending cannot be known beforehand, so the
  // loop checks its prefix and length. A row with an empty wantBase has a fixed result and is
  // compared with wantDir.
  const struct {
    const char* name;
    std::function<void(const std::string& root)> setup;
    std::vector<std::string> candidates;
    const char* wantBase;  // the fresh directory's base, or "" for bench-client itself
    const char* wantDir;
  } kCases[] = {
      {"shared bench-client",
       [](const std::string& r) {
         // The umask would take the write bits away from a newly created directory, so the shared
         // mode needs the chmod after it.
         fs::create_directories(r + "/var/tmp/bench-client");
         ::chmod((r + "/var/tmp/bench-client").c_str(), 0777);
       },
       {"/var/tmp"},
       "/var/tmp",
       ""},
      {"a link at bench-client",
       [](const std::string& r) {
         fs::create_directories(r + "/var/tmp");
         // The target must exist: anything written through the link then lands here, where the end
         // of the loop looks for it.
         fs::create_directories(r + "/elsewhere");
         fs::create_symlink(r + "/elsewhere", r + "/var/tmp/bench-client");
       },
       {"/var/tmp"},
       "/var/tmp",
       ""},
      {"an own link on the way",
       [](const std::string& r) {
         fs::create_directories(r + "/var/tmp");
         fs::create_directories(r + "/srv");
         // The target is relative so that it stays inside the scratch root: from /srv it leads to
         // the /var/tmp beside it. An absolute one would name the machine's own /var/tmp.
         fs::create_symlink("../var/tmp", r + "/srv/link");
       },
       {"/srv/link/x"},
       "",
       "/var/tmp/x/bench-client"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    c.setup(root.path());
    auto got = bench::chooseBenchDirFrom(platform::Root(root.path()), t, c.candidates, "/tmp");
    // The fallback /tmp is a tmpfs in this table, so this source shows that the choice stayed on
    // the disk of the candidate.
    EXPECT_EQ(got.mount.Source, "/dev/sda2");
    EXPECT_TRUE(got.usable);
    if (*c.wantBase == 0) {
      EXPECT_EQ(got.dir, c.wantDir);
      EXPECT_FALSE(got.fresh);
      continue;
    }
    const std::string prefix = std::string(c.wantBase) + "/bench-client.";
    EXPECT_TRUE(got.dir.starts_with(prefix)) << got.dir;
    // Exactly six characters follow the dot: "/var/tmp/bench-client." has 22, so the whole path
    // has 28.
    EXPECT_EQ(got.dir.size(), prefix.size() + 6) << got.dir;
    EXPECT_TRUE(got.fresh);
    struct stat st{};
    // lstat does not follow links, so a link to a directory fails the check below instead of
    // passing for its target.
    ASSERT_EQ(::lstat((root.path() + got.dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // No umask term is needed here: the usual masks, such as 022 or 077, take nothing from 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the row with the planted link creates /elsewhere; for the other row there is nothing to
    // look at.
    if (fs::exists(root.path() + "/elsewhere")) {
      EXPECT_TRUE(fs::is_empty(root.path() + "/elsewhere")) << "written through the link";
    }
  }
}

}  // namespace
