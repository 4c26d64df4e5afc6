/*
 * Checks how network shares are picked from a mount table and how df supplies their sizes. The
 * fixture writes proc/mounts under a temporary root and puts a scripted df on PATH, so a collect
 * call runs from table line to share record to df query, and the call log shows which mount points
 * were asked. Listing and sizing are separate: a share stays in the list with empty sizes when df
 * fails, is skipped or is suppressed by a dry run. The remaining tests feed the df parser directly
 * and run the real df on a real directory.
 */
#include "inventory/shares.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "exec/switches.h"
#include "inventory/osnet_support.h"
#include "support/helpers.h"

namespace {

using inventory::collectNetworkShares;

class SharesTest : public ::testing::Test {
 protected:
  // The script matches on $2 because the collector runs "df -k <mount point>", which makes -k the
  // first argument.
  void SetUp() override {
    // df answers from fixtures by mount point and fails for anything else, like for a path that
    // does not exist.
    tools_.tool("df",
                "case \"$2\" in\n"
                "  /mnt/data) cat '" +
                    testsupport::fixturePath("df/nfs_10g.txt") +
                    "' ;;\n"
                    "  /mnt/zero) cat '" +
                    testsupport::fixturePath("df/tmpfs_dev_shm.txt") +
                    "' ;;\n"
                    "  /mnt/short) cat '" +
                    testsupport::fixturePath("df/short_line.txt") +
                    "' ;;\n"
                    "  *) echo \"df: $2: No such file or directory\" >&2; exit 1 ;;\n"
                    "esac");
  }
  // The table is replaced on each call, so the result reflects only the lines just given, while
  // the df call log keeps growing within a test.
  std::vector<payload::NetworkShare> collect(const std::string& mounts) {
    testsupport::writeFile(root_ / "proc/mounts", mounts);
    return collectNetworkShares(ctx_, platform::Root(root_.path()));
  }
  osnet::ToolDir tools_;
  testsupport::TempDir root_;
  exec::Context ctx_ = exec::Context::withTimeout(std::chrono::seconds(30));
};

TEST_F(SharesTest, MountTableLines) {
  const struct {
    const char* line;
    const char* protocol;  // nullptr: not listed
    const char* mountPoint;
  } kCases[] = {
      {.line = "server:/export /mnt/data nfs4 rw,relatime,vers=4.2,addr=10.0.0.5 0 0",
       .protocol = "nfs4",
       .mountPoint = "/mnt/data"},
      {.line = "//nas/public /mnt/my\\040share cifs rw,vers=3.0,username=bob 0 0",
       .protocol = "cifs",
       .mountPoint = "/mnt/my\\040share"},  // the escape stays
      {.line = "srv:/x /mnt/caps NFS rw 0 0", .protocol = "nfs", .mountPoint = "/mnt/caps"},
      {.line = "user@host:/ /mnt/ssh fuse.sshfs rw,user_id=0 0 0",
       .protocol = "fuse.sshfs",
       .mountPoint = "/mnt/ssh"},
      {.line = "https://dav/ /mnt/dav davfs rw 0 0", .protocol = "davfs", .mountPoint = "/mnt/dav"},
      {.line = "/dev/vda / ext4 rw,relatime 0 0", .protocol = nullptr, .mountPoint = nullptr},
      {.line = "nfsd /proc/fs/nfsd nfsd rw 0 0", .protocol = nullptr, .mountPoint = nullptr},
      {.line = "//nas/x /mnt/x smb3 rw 0 0", .protocol = nullptr, .mountPoint = nullptr},
      {.line = "curlftpfs#ftp://h/ /mnt/f fuse.curlftpfs rw 0 0",
       .protocol = nullptr,
       .mountPoint = nullptr},
      {.line = "gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse rw 0 0",
       .protocol = nullptr,
       .mountPoint = nullptr},
      {.line = "server:/export /mnt/data nfs rw 0", .protocol = nullptr, .mountPoint = nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto shares = collect(std::string(c.line) + "\n");
    // The type must match as a whole: nfsd is refused although it begins with nfs, and so are smb3
    // and fuse.curlftpfs. The last case has an accepted type but five fields instead of six, and
    // is dropped.
    if (!c.protocol) {
      EXPECT_TRUE(shares.empty());
      continue;
    }
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].protocol, c.protocol);
    // Both fields hold the lower-cased type, so "NFS" in the table becomes "nfs" in each.
    EXPECT_EQ(shares[0].fs_type, c.protocol);
    EXPECT_EQ(shares[0].mount_point, c.mountPoint);
  }
  auto nfs = collect(std::string(kCases[0].line) + "\n");
  EXPECT_EQ(nfs[0].source, "server:/export");
  EXPECT_EQ(nfs[0].options, "rw,relatime,vers=4.2,addr=10.0.0.5");
}

TEST_F(SharesTest, SizesFromDf) {
  // The empty line must produce no share, and blanks around the cifs line must not shift its
  // fields.
  auto shares = collect(
      "server:/export /mnt/data nfs4 rw 0 0\n"
      "\n"
      "  //nas/public /mnt/zero cifs rw 0 0  \n"
      "//nas/my /mnt/my\\040share cifs rw 0 0\n"
      "srv:/s /mnt/short nfs rw 0 0\n");
  ASSERT_EQ(shares.size(), 4u);
  // df -k counts 1024-byte blocks and 1048576 of them make one unit here, so 10485760 blocks give
  // 10.0.
  EXPECT_EQ(shares[0].total_gb, 10.0);
  EXPECT_EQ(shares[0].used_gb, 5.0);
  EXPECT_EQ(shares[0].free_gb, 5.0);
  EXPECT_EQ(shares[1].total_gb, 24680700 / 1048576.0);  // unrounded
  // The parser reports plain zeros, and the collector turns a zero into an absent value; "nothing
  // used" and "unknown" therefore look the same to a reader of the share.
  EXPECT_EQ(shares[1].used_gb, std::nullopt);           // 0 used blocks
  EXPECT_EQ(shares[1].free_gb, 24680700 / 1048576.0);
  for (size_t k : {2u, 3u}) {  // df failed; df line too short
    SCOPED_TRACE(k);
    EXPECT_EQ(shares[k].total_gb, std::nullopt);
    EXPECT_EQ(shares[k].used_gb, std::nullopt);
    EXPECT_EQ(shares[k].free_gb, std::nullopt);
  }
  // One call per share, in table order, including those whose df gave no usable sizes.
  EXPECT_EQ(tools_.calls(),
            "df -k /mnt/data\ndf -k /mnt/zero\ndf -k /mnt/my\\040share\ndf -k /mnt/short\n");
}

// Another user's FUSE share is listed as the table gives it, and never asked anything: its
// daemon may never answer.
TEST_F(SharesTest, OtherUsersFuseShareIsNotAsked) {
  // The user_id option decides: the share with 1000 keeps empty sizes and causes no df call, while
  // the one with 0 is queried like a network mount.
  auto shares = collect(
      "alice@nas:/srv /home/alice/remote fuse.sshfs rw,nosuid,nodev,relatime,user_id=1000,"
      "group_id=1000 0 0\n"
      "root@nas:/srv /mnt/data fuse.sshfs rw,relatime,user_id=0,group_id=0 0 0\n");
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].mount_point, "/home/alice/remote");
  EXPECT_EQ(shares[0].total_gb, std::nullopt);
  EXPECT_EQ(shares[1].total_gb, 10.0);
  EXPECT_EQ(tools_.calls(), "df -k /mnt/data\n");
}

TEST_F(SharesTest, NoShareOrNoTableGivesEmptyList) {
  EXPECT_TRUE(collect("proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n").empty());
  // A root without a mount table gives an empty list, not an error.
  auto none = collectNetworkShares(ctx_, platform::Root(root_ / "missing"));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(tools_.calls(), "");
}

TEST_F(SharesTest, DryRunListsSharesWithoutSizes) {
  exec::dryRun = true;
  auto shares = collect("server:/export /mnt/data nfs4 rw 0 0\n");
  // Reset before the ASSERT, which leaves the test on failure and would otherwise keep dry run
  // switched on for later tests.
  exec::dryRun = false;
  ASSERT_EQ(shares.size(), 1u);
  // The table is read as a file, so the share is still found; only the df command is held back.
  EXPECT_EQ(shares[0].total_gb, std::nullopt);
  EXPECT_EQ(tools_.calls(), "");
}

TEST(DfParsing, CapturedOutputs) {
  const struct {
    const char* file;
    double total, used, free;
  } kCases[] = {
      {.file = "df/root_vda.txt",
       .total = 264212084 / 1048576.0,
       .used = 18830840 / 1048576.0,
       .free = 81506348 / 1048576.0},
      {.file = "df/nfs_10g.txt", .total = 10, .used = 5, .free = 5},
      // The blank inside the mount point shifts nothing before field 5.
      {.file = "df/cifs_space_zero_used.txt", .total = 20, .used = 0, .free = 20},
      {.file = "df/short_line.txt", .total = 0, .used = 0, .free = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    // Exact comparison works because the expected values use the same division. In root_vda.txt
    // used and free add up to 100337188 blocks, far below the total of 264212084, so each figure
    // must be read from its own column and not derived from the others.
    auto s = inventory::parseDfOutput(testsupport::fixture(c.file));
    EXPECT_EQ(s.totalGB, c.total);
    EXPECT_EQ(s.usedGB, c.used);
    EXPECT_EQ(s.freeGB, c.free);
  }
  // A single line leaves no data row after the header, which gives zeros.
  auto single = inventory::parseDfOutput("DRY RUN OUTPUT");
  EXPECT_EQ(single.totalGB, 0);
}

TEST(DfParsing, RealDfOnARealDirectory) {
  // A share "mounted" at a real directory: the real df reports that directory's file system.
  testsupport::TempDir root, dir;
  // The nfs4 type gets the line past the filter; the invented server does not matter, since df is
  // asked about the mount point.
  testsupport::writeFile(root / "proc/mounts", "srv:/e " + dir.path() + " nfs4 rw 0 0\n");
  auto ctx = exec::Context::withTimeout(std::chrono::seconds(30));
  auto shares = collectNetworkShares(ctx, platform::Root(root.path()));
  ASSERT_EQ(shares.size(), 1u);
  struct statvfs st{};
  ASSERT_EQ(statvfs(dir.path().c_str(), &st), 0);
  // f_blocks is counted in units of f_frsize, not f_bsize, and dividing by 2^30 gives the same
  // unit as df's blocks over 1048576.
  double total = static_cast<double>(st.f_blocks) * st.f_frsize / (1 << 30);
  ASSERT_TRUE(shares[0].total_gb.has_value());
  // df -k reports whole kilobytes, so a small tolerance replaces exact equality.
  EXPECT_NEAR(*shares[0].total_gb, total, 0.01);
}

}  // namespace
