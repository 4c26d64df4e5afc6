/*
 * Checks how the kernel's mountinfo text becomes a list of mounts with readable device names, and
 * how space usage is asked for a list of paths. Most parser tests take a fixture text together
 * with a root whose /dev and /sys links decide the names, so nothing depends on the disks of the
 * machine. Rows are compared by position, because the list keeps the order of the text. The usage
 * test runs against the real file system and uses df as its reference.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/helpers.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Joins with commas, so that one comparison covers both the options and their order: rw and bind
// become "rw,bind".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// A root with the /dev and /sys links that the forms fixture needs.
struct FormsRoot {
  TempDir dir;
  FormsRoot() {
    // A plain file is enough in place of a device node; the mapper link below only needs a target
    // that exists.
    writeFile(dir / "dev/dm-0", "");
    std::filesystem::create_directories(dir / "dev/mapper");
    // The target is relative so that it resolves inside this root; an absolute one would lead to
    // the machine's own /dev.
    std::filesystem::create_directory_symlink("../dm-0", dir / "dev/mapper/vg-home");
    // Nothing creates dm-9, which makes this the dangling link whose own path has to be kept.
    std::filesystem::create_symlink("../dm-9", dir / "dev/mapper/vg-gone");
    std::filesystem::create_directories(dir / "sys/dev/block");
    // Only the last part of the target matters: 8:2 is named sda2. The target itself does not
    // exist under this root, so the name has to come from the text of the link.
    std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda2",
                                    dir / "sys/dev/block/8:2");
  }
};

// The first mount of a device number shows the device. A later one shows the earlier mount point
// as its device and gains the bind option, as 8:2 does at "/" and then at "/mnt/My Data". Sources
// that are not device paths give "none", or their root inside the file system when that is not
// "/".
TEST(Mountinfo, DeviceTextForms) {
  FormsRoot root;
  auto mounts = platform::parseMountinfo(testsupport::fixture("mountinfo/forms.mountinfo"),
                                         platform::Root(root.dir.path()));
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  const struct {
    const char* device;
    const char* mount_point;
    const char* fs_type;
    const char* options;
  } kWant[] = {
      {"/dev/sda2", "/", "ext4", "rw,relatime"},            // /dev/root -> kernel name
      {"none", "/proc", "proc", "rw,nosuid,nodev,noexec"},  // pseudo source, root "/"
      {"/dev/nvme0n1p1", "/boot/efi", "vfat", "rw,relatime"},
      {"/dev/dm-0", "/home", "ext4", "rw,relatime"},            // mapper link resolved
      {"/dev/mapper/vg-gone", "/srv", "xfs", "rw,relatime"},    // dangling link kept
      {"/", "/mnt/My Data", "ext4", "rw,relatime,bind"},        // further mount of 8:2
      {"/sub", "/mnt/sub", "tmpfs", "rw,relatime"},             // pseudo source, sub-root
      {"none", "/mnt/share", "nfs4", "rw,relatime"},            // "server:/export"
      {"/dev/nvme0n1p2", "/data\ttab", "ext4", "rw,relatime"},  // optional fields skipped
      {"none", "/run/user/1000", "tmpfs", "rw,nosuid"},
      {"/dev/sdb", "/mnt/back\\slash", "ext4", "rw"},
      {"/data\ttab", "/data2", "ext4", "rw,bind"},  // the earlier mount point, decoded
  };
  // Stops on a different length, because the loop indexes both lists together.
  ASSERT_EQ(mounts->size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].mount_point);
    const auto& m = (*mounts)[i];
    EXPECT_EQ(m.device, kWant[i].device);
    EXPECT_EQ(m.mount_point, kWant[i].mount_point);
    EXPECT_EQ(m.fs_type, kWant[i].fs_type);
    EXPECT_EQ(joined(m.options), kWant[i].options);
  }
}

// A source listing several devices is named by the mount's device number, never by the list.
TEST(Mountinfo, MultiDeviceSourceTakesTheNumberedPartition) {
  // Only 8:33 gets a link. In the kernel's numbering each disk of major 8 has 16 minors, so 33 is
  // the first partition of the third disk, sdc1. The row for 0:52 finds no link and shows the
  // fallback.
  TempDir dir;
  std::filesystem::create_directories(dir / "sys/dev/block");
  std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:17.0/ata3/block/sdc/sdc1",
                                  dir / "sys/dev/block/8:33");
  auto mounts = platform::parseMountinfo(testsupport::fixture("mountinfo/multi-device.mountinfo"),
                                         platform::Root(dir.path()));
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  const struct {
    const char* device;
    const char* options;
  } kWant[] = {
      {"/dev/sda2", "rw,relatime"},
      {"/dev/sdc1", "rw,relatime"},       // 8:33 in /sys/dev/block
      {"/srv/pool", "rw,relatime,bind"},  // a further mount of 8:33
      {"/dev/sdd1", "rw,relatime"},       // no entry for 0:52: the first member
      {"/dev/disk/by-path/pci-0000:00:17.0-ata-5-part1", "rw,relatime"},  // one path, not a list
  };
  ASSERT_EQ(mounts->size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].device);
    EXPECT_EQ((*mounts)[i].device, kWant[i].device);
    EXPECT_EQ(joined((*mounts)[i].options), kWant[i].options);
  }
  EXPECT_EQ((*mounts)[1].fs_type, "bcachefs");
}

// The root does not exist, so there are no links to follow and device names have to come from the
// captured text alone.
TEST(Mountinfo, RealCaptureOfVirtioGuest) {
  auto mounts = platform::parseMountinfo(testsupport::fixture("mountinfo/vm-virtio-root.mountinfo"),
                                         platform::Root("/nonexistent"));
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  // Pseudo file systems are counted too; the list is not reduced to real disks.
  ASSERT_EQ(mounts->size(), 20u);
  EXPECT_EQ((*mounts)[5].device, "/dev/vda");
  EXPECT_EQ((*mounts)[5].mount_point, "/");
  EXPECT_EQ((*mounts)[0].device, "none");  // proc
  EXPECT_EQ(mounts->back().mount_point, "/run/netns");
  // A further mount of a device already mounted at "/", hence that path and the bind option.
  EXPECT_EQ(mounts->back().device, "/");
  EXPECT_EQ(mounts->back().options.back(), "bind");
}

// One bad line gives an error and no partial list, so a caller cannot mistake a cut list for the
// whole.
TEST(Mountinfo, MalformedLineFailsTheWholeList) {
  const char* kCases[] = {
      "22 28 0:21 / /proc rw,relatime proc proc rw",    // no separator
      "22 28 0:21 / /proc rw,relatime - proc proc",     // nothing after the source
      "22 28 021 / /proc rw,relatime - proc proc rw",   // no major:minor
      "22 28 a:21 / /proc rw,relatime - proc proc rw",  // bad major
      "22 28 0:21 / - proc proc rw",                    // too few fields before "-"
  };
  for (const char* line : kCases) {
    SCOPED_TRACE(line);
    // A valid line goes first, so the error has to count lines from 1 and name the second.
    std::string text = std::string("28 1 254:0 / / rw - ext4 /dev/vda rw\n") + line + "\n";
    auto mounts = platform::parseMountinfo(text, platform::Root("/nonexistent"));
    ASSERT_FALSE(mounts.ok());
    EXPECT_NE(mounts.error().find("line 2"), std::string::npos) << mounts.error();
  }
}

TEST(Mountinfo, FallsBackToOwnProcessThenFails) {
  TempDir dir;
  // Without proc/1/mountinfo the reader's own view is used.
  writeFile(dir / "proc/self/mountinfo", "28 1 254:0 / / rw - ext4 /dev/vda rw\n");
  auto mounts = platform::readMounts(platform::Root(dir.path()));
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].device, "/dev/vda");

  writeFile(dir / "proc/1/mountinfo", "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  // The second call reads the files again, so the newly written one takes effect.
  mounts = platform::readMounts(platform::Root(dir.path()));
  ASSERT_TRUE(mounts.ok());
  EXPECT_EQ((*mounts)[0].device, "/dev/sda1");  // process 1 comes first

  TempDir empty;
  // With neither file there is an error, not an empty list.
  EXPECT_FALSE(platform::readMounts(platform::Root(empty.path())).ok());
}

// An escape is a backslash and three octal digits with a value up to 255. The digits 040 give 32,
// a space, and 134 gives 92, the backslash; 400 would be 256 and stays as written.
TEST(Mountinfo, OctalEscapes) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"/mnt/a\\040b", "/mnt/a b"},
      {"\\011\\012\\134", "\t\n\\"},
      {"/mnt/\\04", "/mnt/\\04"},    // too short: kept
      {"/mnt/\\089", "/mnt/\\089"},  // not octal: kept
      {"/mnt/\\400", "/mnt/\\400"},  // beyond a byte: kept
      {"\\", "\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::decodeOctalEscapes(c.in), c.want);
  }
}

// A FUSE mount counts as another user's unless its user_id is that of the caller or of root. By
// default the kernel keeps other users out of such a mount, even root, so root gets no exception
// for mounts owned by 1000 or 1001. A missing or unreadable owner counts as another's, and the
// type is compared without regard to case.
TEST(Mountinfo, OtherUsersFuseMounts) {
  const struct {
    const char* type;
    const char* options;
    // The asking user is passed in, so the result does not depend on who runs the test.
    uid_t self;
    bool other;
  } kCases[] = {
      {"fuse.sshfs", "rw,user_id=1000,group_id=1000", 0, true},
      {"fuse.sshfs", "rw,user_id=1000,group_id=1000", 1000, false},  // one's own
      {"fuse", "rw,user_id=0,group_id=0,allow_other", 1000, false},  // root's
      {"fuseblk", "rw,user_id=0,group_id=0,allow_other,blksize=4096", 0, false},
      {"fuseblk", "rw,user_id=1001,group_id=1001", 0, true},
      {"FUSE.Portal", "rw,user_id=1000", 0, true},
      {"fuse.odd", "rw", 0, true},                   // no owner given
      {"fuse", "rw,user_id=x,group_id=0", 0, true},  // nor a readable one
      {"fusectl", "rw", 0, false},                   // not a FUSE mount: the control file system
      {"ext4", "rw,user_id=1000", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.options + " as " + std::to_string(c.self));
    EXPECT_EQ(platform::isOtherUsersFuse(c.type, c.options, c.self), c.other);
  }
  // mountinfo gives the super options, where user_id= is.
  auto mounts = platform::parseMountinfo(testsupport::fixture("mountinfo/fuse.mountinfo"),
                                         platform::Root("/nonexistent"));
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  ASSERT_GE(mounts->size(), 4u);
  // These come from the last field of the line, apart from the mount's own options before the
  // separator.
  EXPECT_EQ((*mounts)[1].super_options, "rw,user_id=1000,group_id=1000");
  EXPECT_EQ((*mounts)[3].device, "/dev/sdz1");
}

TEST(Usage, MatchesDfAndFailsForMissingPath) {
  // There is one answer for each path, in the order asked, and the repeated "/" is answered twice.
  auto answers = platform::usages(exec::Context::withTimeout(std::chrono::seconds(30)),
                                  {"/", "/nonexistent/mount", "/"});
  ASSERT_EQ(answers.size(), 3u);
  const auto& u = answers[0];
  ASSERT_TRUE(u.ok()) << u.error();
  // With -B1 the size is in bytes, the unit of total; the output is one header word and then the
  // number.
  auto df = testsupport::runProcess({"df", "-B1", "--output=size", "/"});
  ASSERT_EQ(df.status, 0) << df.err;
  std::istringstream in(df.out);
  std::string header;
  std::uint64_t size = 0;
  in >> header >> size;
  EXPECT_EQ(u->total, size);
  // Free and used space can change between the two calls, so they are only checked against the
  // total.
  EXPECT_LE(u->free, u->total);
  EXPECT_LE(u->used, u->total);

  const auto& missing = answers[1];
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "statfs /nonexistent/mount: No such file or directory");
  // The kind lets callers tell a missing path from other failures without reading the message.
  EXPECT_EQ(missing.fault().kind, exec::ErrorKind::NotFound);
  // A failed path does not end the child's list.
  ASSERT_TRUE(answers[2].ok()) << answers[2].error();
  EXPECT_EQ(answers[2]->total, u->total);

  // A run already past its deadline asks nothing.
  auto late = platform::usages(exec::Context::withTimeout(std::chrono::nanoseconds(0)), {"/"});
  // Even then there is one answer for the path, carrying the deadline error.
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].fault().kind, exec::ErrorKind::Deadline);
}

}  // namespace
