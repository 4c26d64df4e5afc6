/*
 * Checks how storage facts from three sources, the mount table, lsblk and the SMART reader, end up
 * in one list of partitions and one list of devices. The small tests feed tables of cases to the
 * name predicates and to the lsblk parser. The larger ones build a fake root directory, put a
 * scripted lsblk first on PATH and run the whole collection with an injected SMART opener. Mounts
 * come first and create records keyed by device path; lsblk then corrects or adds to them, and
 * SMART is asked about each resulting record. The last test runs against the real machine and
 * compares the result with lsblk and df.
 */
#include "inventory/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "exec/switches.h"
#include "inventory/debug_capture.h"
#include "platform/fake_smart_transport.h"
#include "support/helpers.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeScript;

// Bytes in one binary gigabyte, 2^30. Dividing by a power of two only shifts the exponent, so
// sizes below 2^53 bytes convert without rounding and the tests can compare capacities with
// EXPECT_EQ instead of a tolerance.
constexpr double kGB = 1073741824.0;

// Puts a directory of stand-in tools first on PATH for the life of the object.
class ScopedPath {
 public:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once setenv changes the variable. An unset PATH is held as an empty string.
  explicit ScopedPath(const std::string& dir)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    // The old entries stay behind the new directory, since the scripts placed there still need
    // ordinary tools such as touch and cat.
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  // Declare this object after the TempDir it points to: locals are destroyed in reverse order, so
  // PATH is restored before the directory object goes away.
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A stand-in lsblk that prints `json` for exactly the arguments the inventory passes.
void writeLsblk(const TempDir& bin, const std::string& json) {
  // The JSON goes through a file rather than into the script text, so its quotes need no shell
  // escaping. A second call replaces both files, which lets one test change what lsblk reports.
  writeFile(bin / "lsblk.json", json);
  // A call with other arguments exits with 9 before the marker is touched, so lsblk.ran proves
  // that lsblk was run with exactly these columns.
  writeScript(bin / "lsblk",
              "[ \"$*\" = \"-J -b -o NAME,TYPE,TRAN,VENDOR,MODEL,SERIAL,SIZE\" ] || exit 9\n"
              "touch '" +
                  bin / "lsblk.ran" + "'\ncat '" + bin / "lsblk.json" + "'");
}

// An opener that fails for every name, for tests in which device records must be built from mounts
// and lsblk alone.
inventory::SmartOpener noSmart() {
  return [](const std::string&) {
    return exec::Result<platform::SmartHandle>::failure("unknown drive type");
  };
}

TEST(StoragePredicates, PhysicalAndIgnoredDevices) {
  // The two answers are independent, not opposites: /dev/mapper/vg-root is both physical and
  // ignored, while /dev/md0 and /dev/zram0 are neither. Blanks around the path and capitals in the
  // device name are tolerated, but the /dev/ prefix must be in lower case, so "/DEV/sda" is not
  // physical.
  const struct {
    const char* device;
    bool physical;
    bool ignored;
  } kCases[] = {
      {"/dev/sda", true, false},
      {"/dev/nvme0n1", true, false},
      {"/dev/vda", true, false},
      {"/dev/xvda", true, false},
      {"/dev/mmcblk0", true, false},
      {"/dev/dm-0", true, false},
      {"/dev/mapper/vg-root", true, true},
      {"/dev/loop0", false, true},
      {"/dev/zram0", false, false},
      {"/dev/sr0", false, true},
      {"/dev/md0", false, false},
      {"sda", false, false},
      {"  /dev/SDA  ", true, false},
      {"/DEV/sda", false, false},
      {"/dev/hda", true, false},
      {"/dev/ram0", false, true},
      {"/dev/fd0", false, true},
      {"/dev/nbd0", false, true},
      {"none", false, true},
      {"NONE", false, true},
      {"", false, false},
      {" ", false, false},
      {"/dev/", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(inventory::isPhysicalDevice(c.device), c.physical);
    EXPECT_EQ(inventory::isIgnoredDevice(c.device), c.ignored);
  }
}

TEST(StoragePredicates, ShouldSkipPartition) {
  // Device, mount point and type are separate grounds, and one is enough to skip. An empty device
  // skips, an empty mount point does not. The type nsfs is matched anywhere in the string, as
  // "xnsfsx" shows, and /run is not excluded as a whole: /run/docker/netns is skipped but
  // /run/media is kept.
  const struct {
    const char* device;
    const char* mount_point;
    const char* fs_type;
    bool skip;
  } kCases[] = {
      {"/dev/sda1", "/", "ext4", false},
      {"", "/", "ext4", true},
      {"/dev/sda1", "/mnt", "TMPFS", true},  // type compared in lower case
      {"none", "/mnt", "tmpfs", true},
      {"/dev/sda1", "/mnt", "squashfs", true},
      {"/dev/sda1", "/mnt", "overlay", true},
      {"/dev/sda1", "/mnt", "cgroup2", true},
      {"/x", "/run/netns/a", "nsfs", true},
      {"/x", "/mnt", "xnsfsx", true},
      {"/dev/sda1", "/run/docker/netns", "ext4", true},
      {"/dev/sda1", "/sys/fs/x", "ext4", true},
      {"/dev/sda1", "/system", "ext4", true},  // plain prefix tests
      {"/dev/sda1", "/devel", "ext4", true},
      {"/dev/sda1", "/proc2", "ext4", true},
      {"/dev/loop3", "/snap/core", "ext4", true},
      {"/dev/mapper/vg-x", "/srv", "ext4", true},
      {"/dev/sr0", "/media/cd", "iso9660", true},
      {"/dev/nbd0", "/mnt", "ext4", true},
      {"/", "/run/netns", "ext4", false},  // a further mount of the root disk
      {"/dev/sda1", "/run/media", "vfat", false},
      {"/dev/dm-0", "/home", "btrfs", false},
      {"/dev/sda1", "", "ext4", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.mount_point + " " + c.fs_type);
    // The options are the same in each case, so the outcome depends only on the three varied
    // fields.
    platform::Mount m{
        .device = c.device, .mount_point = c.mount_point, .fs_type = c.fs_type, .options = {"rw"}};
    EXPECT_EQ(inventory::shouldSkipPartition(m), c.skip);
  }
}

// Other users' FUSE mounts are left out whatever they call their source; root's stay.
TEST(CollectStorageInfo, OtherUsersFuseMountsAreNotStorage) {
  TempDir root, bin;
  writeFile(root / "proc/1/mountinfo", testsupport::fixture("mountinfo/fuse.mountinfo"));
  // With no disks from lsblk, the device list below can come only from the mount table.
  writeLsblk(bin, R"({"blockdevices":[]})");
  ScopedPath path(bin.path());
  auto details = inventory::collectStorageInfo(
      exec::Context::withTimeout(std::chrono::seconds(30)), platform::Root(root.path()),
      [](const std::string&) {
        return exec::Result<platform::SmartHandle>::failure("unknown drive type");
      });
  ASSERT_TRUE(details.partitions.has_value());
  std::vector<std::string> points;
  for (const auto& p : *details.partitions) points.push_back(p.name + " " + p.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/dev/nvme0n1p2 /", "/dev/sdb1 /mnt/windows",
                                              "/mnt/disk1 /srv/pool"}));
  ASSERT_TRUE(details.devices.has_value());
  std::vector<std::string> names;
  for (const auto& d : *details.devices) names.push_back(d.name);
  // The root holds no device nodes, so the disk /dev/nvme0n1 cannot be confirmed and the partition
  // path itself becomes the record. The pool on /mnt/disk1 is listed as a partition but adds no
  // device.
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/nvme0n1p2", "/dev/sdb1"}));
}

TEST(StoragePredicates, DiskTypeAndDeviceRoot) {
  TempDir root;
  for (const char* dev : {"dev/nvme0n1", "dev/mmcblk0", "dev/sda", "dev/sdb", "dev/weird"}) {
    // Empty regular files are enough to act as device nodes, because the lookup of a partition's
    // disk depends on whether the path exists under the root.
    writeFile(root / dev, "");
  }
  writeFile(root / "sys/block/sda/queue/rotational", "0\n");
  writeFile(root / "sys/block/sdb/queue/rotational", "1\n");
  writeFile(root / "sys/block/nvme0n1/queue/rotational", "0\n");
  platform::Root r(root.path());

  // A rotational value under sys/block wins over the name: sda and sdb look alike, yet 0 gives
  // "ssd" and 1 gives "hdd". Without that file the name decides, and names that fit no known
  // pattern give "disk".
  const struct {
    const char* path;
    const char* type;
  } kTypes[] = {
      {"/dev/nvme0n1", "ssd"},  {"/dev/sda", "ssd"},
      {"/dev/sdb", "hdd"},  // spinning: rotational reads 1
      {"/dev/sdc", "ssd"},  // nothing under /sys: the name decides
      {"/dev/hda", "hdd"},      {"/dev/vda", "disk"},
      {"/dev/mmcblk0", "disk"}, {"/dev/dm-0", "disk"},
      {"/dev/xvdsd", "ssd"},  // substring test on the whole path
  };
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(inventory::guessDiskType(c.path, r), c.type);
  }

  // Trailing digits are stripped, along with a "p" before them, and the shorter path is used only
  // if it exists under the root. So /dev/nvme0n1p2 becomes /dev/nvme0n1, but /dev/dm-0 stays whole
  // because there is no /dev/dm- here.
  const struct {
    const char* device;
    const char* want;
  } kRoots[] = {
      {"/dev/nvme0n1p2", "/dev/nvme0n1"},
      {"/dev/mmcblk0p1", "/dev/mmcblk0"},
      {"/dev/sda1", "/dev/sda"},
      {"/dev/sda", "/dev/sda"},    // nothing to strip
      {"/dev/sdc1", "/dev/sdc1"},  // /dev/sdc does not exist
      {"/dev/nvme1n1p1", "/dev/nvme1n1p1"},
      {"/dev/weirdp+7", "/dev/weird"},  // a sign is allowed after the "p"
      {"/dev/weirdp", "/dev/weirdp"},   // nothing after the "p"
      {"/dev/123", "/dev/"},            // what is left after stripping exists: the directory
      {"/dev/dm-0", "/dev/dm-0"},
      {"/", "/"},
      {"", ""},
      {"sda1", "sda1"},
  };
  for (const auto& c : kRoots) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(inventory::deriveDeviceRoot(c.device, r), c.want);
  }
  EXPECT_EQ(inventory::bytesToGB(1073741824), 1.0);
  // 1610612736 is 1.5 times 2^30, which shows that the result keeps its fraction.
  EXPECT_EQ(inventory::bytesToGB(1610612736), 1.5);
}

TEST(LsblkDocument, RealCaptureAndNestedTree) {
  auto vm = inventory::parseLsblkOutput(testsupport::fixture("lsblk/vm-virtio.json"));
  // ASSERT rather than EXPECT, because the lines below dereference the result, which holds a list
  // only on success.
  ASSERT_TRUE(vm.ok()) << vm.error();
  ASSERT_EQ(vm->size(), 2u);
  EXPECT_EQ((*vm)[1].name, "vda");
  EXPECT_EQ((*vm)[1].vendor, "0x1af4");
  EXPECT_EQ((*vm)[1].tran, "");
  // Sizes stay decimal strings in the parsed tree, whether the document had a number or a string;
  // conversion waits until the entry is added to the map. This one is 256 times 2^30.
  EXPECT_EQ((*vm)[1].size, "274877906944");

  auto tree = inventory::parseLsblkOutput(testsupport::fixture("lsblk/nested.json"));
  ASSERT_TRUE(tree.ok()) << tree.error();
  const auto& lvm = (*tree)[4].children[1].children[0].children[0];
  EXPECT_EQ(lvm.name, "vg-root");
  EXPECT_EQ(lvm.type, "lvm");
  EXPECT_EQ((*tree)[1].size, "500107862016");  // from a string

  inventory::DeviceMap devices;
  // Seeds the record as the mount step would leave it, with a type and a file system's capacity.
  // The lsblk entry must then replace the capacity of 1 with about 465.76 and fill the empty
  // fields, yet leave the type alone.
  devices["/dev/sda"] = {.name = "/dev/sda",
                         .type = "ssd",
                         .interface = "",
                         .capacity_gb = 1,
                         .vendor = "",
                         .model = "",
                         .serial = "",
                         .smart_health = "",
                         .temperature_c = 0};
  // Only top-level entries are passed in; addLsblkDevice walks the children by itself.
  for (const auto& e : *tree) inventory::addLsblkDevice(e, devices);
  // The size must be checked before the lookups below, since operator[] inserts a missing key and
  // would hide an absent record.
  ASSERT_EQ(devices.size(), 2u);  // loop, rom, zram, partitions and volumes are not disks here
  const auto& sda = devices["/dev/sda"];
  EXPECT_EQ(sda.type, "ssd");  // kept from the mount step
  EXPECT_EQ(sda.interface, "sata");
  EXPECT_EQ(sda.vendor, "ATA     ");  // exactly as printed
  EXPECT_EQ(sda.model, "Samsung SSD 860 EVO 500GB");
  EXPECT_EQ(sda.capacity_gb, 500107862016 / kGB);
  const auto& nvme = devices["/dev/nvme0n1"];
  EXPECT_EQ(nvme.name, "/dev/nvme0n1");
  EXPECT_EQ(nvme.type, "");  // known only to lsblk
  EXPECT_EQ(nvme.interface, "nvme");
  EXPECT_EQ(nvme.vendor, "");
  EXPECT_EQ(nvme.serial, "S4EWNX0R123456K");
}

TEST(LsblkDocument, SizeForms) {
  auto devices = inventory::parseLsblkOutput(testsupport::fixture("lsblk/sizes.json"));
  ASSERT_TRUE(devices.ok()) << devices.error();
  inventory::DeviceMap map;
  for (const char* name : {"/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh",
                           "/dev/sdi", "/dev/sdj"}) {
    // The value 7 makes an ignored size visible: it survives only if the lsblk entry leaves the
    // capacity untouched. sda and sdb are not seeded, so their 1 and 2 must come from the
    // document.
    map[name].name = name;
    map[name].capacity_gb = 7;  // from the mount step
  }
  for (const auto& e : *devices) inventory::addLsblkDevice(e, map);
  // These odd sizes do not spoil the document, they only leave the earlier capacity in place.
  // Sizes such as "12abc", an empty string or true are different: they make the parser reject
  // everything.
  const struct {
    const char* name;
    double capacity;
  } kWant[] = {
      {"/dev/sda", 1}, {"/dev/sdb", 2},                   // number, string
      {"/dev/sdc", 7}, {"/dev/sdd", 7}, {"/dev/sde", 7},  // null, fraction, negative
      {"/dev/sdf", 7}, {"/dev/sdg", 7}, {"/dev/sdh", 7},  // 0, exponent, missing
      {"/dev/sdi", 7}, {"/dev/sdj", 7},                   // "-0", beyond int64
  };
  for (const auto& c : kWant) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map[c.name].capacity_gb, c.capacity);
  }
}

// A disk nested `depth` levels deep in "children" arrays.
std::string deeplyNestedLsblk(int depth) {
  // Openers are written depth times, then as many closers, so the text is valid JSON. Depth 1
  // gives {"blockdevices":[{"name":"sda","type":"disk","children":[]}]}.
  std::string text = "{\"blockdevices\":[";
  for (int i = 0; i < depth; ++i) text += "{\"name\":\"sda\",\"type\":\"disk\",\"children\":[";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text + "]}";
}

TEST(LsblkDocument, BrokenDocumentsAreRejectedWhole) {
  // Several cases hold a good disk next to the bad part, because one wrong field, a wrong
  // container or trailing text must fail the whole document rather than yield a partial list.
  const std::string kCases[] = {
      "DRY RUN OUTPUT",
      "",
      "{\"blockdevices\": [{\"name\":\"sda\",\"type\":\"disk\",\"size\":1}]} trailing",
      "{\"blockdevices\": [{\"name\":\"sda\",\"type\":\"disk\",\"size\":1}, {\"name\":5}]}",
      "{\"blockdevices\": [{\"name\":\"sda\",\"size\":\"12abc\"}]}",
      "{\"blockdevices\": [{\"name\":\"sda\",\"size\":\" 12\"}]}",
      "{\"blockdevices\": [{\"name\":\"sda\",\"size\":\"\"}]}",
      "{\"blockdevices\": [{\"name\":\"sda\",\"size\":true}]}",
      "{\"blockdevices\": {\"name\":\"sda\"}}",
      "{\"blockdevices\": [{\"name\":\"sda\",\"children\":{}}]}",
      "{\"blockdevices\": [7]}",
      "[]",
      deeplyNestedLsblk(100'000),  // no device stack is this deep; decoding it ran out of stack
  };
  for (const std::string& text : kCases) {
    // The trace is cut to 80 characters because the deeply nested case is about 4.2 MB: 42
    // characters for each of 100,000 levels.
    SCOPED_TRACE(text.substr(0, 80));
    auto r = inventory::parseLsblkOutput(text);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  // An absent or null list is a successful parse with no devices, unlike a list of the wrong type.
  EXPECT_TRUE(inventory::parseLsblkOutput("{}")->empty());
  EXPECT_TRUE(inventory::parseLsblkOutput("{\"blockdevices\":null}")->empty());
}

TEST(LsblkDocument, DiskFailingTheChecksHidesItsChildren) {
  // Only an entry of type "disk" whose name fails the device checks cuts off its subtree, so sdx
  // and sdy never appear. Entries of another type are passed through to their children, which is
  // how sdz and, two levels down, xvdb are found. The type is compared exactly, so "Disk" does not
  // count.
  auto tree = inventory::parseLsblkOutput(R"({"blockdevices": [
      {"name":"zram0", "type":"disk", "children":[{"name":"sdx", "type":"disk"}]},
      {"name":"nbd0", "type":"disk", "children":[{"name":"sdy", "type":"disk"}]},
      {"name":"md0", "type":"raid1", "children":[{"name":"sdz", "type":"disk"}]},
      {"name":"vda1", "type":"part", "children":[
         {"name":"x", "type":"crypt", "children":[{"name":"xvdb", "type":"disk"}]}]},
      {"name":"vdb", "type":"", "children":[{"name":"vdc", "type":"Disk"}]}
  ]})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  inventory::DeviceMap map;
  for (const auto& e : *tree) inventory::addLsblkDevice(e, map);
  std::vector<std::string> names;
  for (const auto& [k, v] : map) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/sdz", "/dev/xvdb"}));
}

TEST(PopulateDevicesFromLsblk, FailuresLeaveTheMapAndTrace) {
  TempDir bin;
  ScopedPath path(bin.path());
  // Each block below works on its own copy of this map, so a change made in one run cannot carry
  // over into the next.
  inventory::DeviceMap base;
  base["/dev/sda"].name = "/dev/sda";
  base["/dev/sda"].capacity_gb = 3;
  auto ctx = exec::Context::withTimeout(std::chrono::seconds(30));

  writeScript(bin / "lsblk", "echo 'lsblk: boom' >&2; exit 1");
  {
    inventory::DeviceMap map = base;
    testsupport::DebugCapture capture;
    inventory::populateDevicesFromLsblk(ctx, map);
    std::string out = capture.finish();
    EXPECT_NE(out.find("[DEBUG] lsblk JSON échoue: "), std::string::npos) << out;
    // The command's error output must reach the trace, not just the fact that it failed.
    EXPECT_NE(out.find("lsblk: boom"), std::string::npos) << out;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map["/dev/sda"].capacity_gb, 3);
  }

  // The first disk is valid and would set the capacity to 2, so a value still at 3 shows that
  // nothing was applied before the bad size was found.
  writeLsblk(bin, R"({"blockdevices":[{"name":"sda","type":"disk","size":2147483648},
                                      {"name":"sdb","type":"disk","size":"x"}]})");
  {
    inventory::DeviceMap map = base;
    testsupport::DebugCapture capture;
    inventory::populateDevicesFromLsblk(ctx, map);
    std::string out = capture.finish();
    EXPECT_NE(out.find("[DEBUG] lsblk JSON parse échoue: "), std::string::npos) << out;
    EXPECT_EQ(map.size(), 1u);  // nothing of the document, not even the first disk
    EXPECT_EQ(map["/dev/sda"].capacity_gb, 3);
  }

  // In a dry run the trace names the parse step, not the command, as the one that failed, and the
  // map is again left alone.
  exec::dryRun = true;
  {
    inventory::DeviceMap map = base;
    testsupport::DebugCapture capture;
    inventory::populateDevicesFromLsblk(ctx, map);
    std::string out = capture.finish();
    EXPECT_NE(out.find("[DEBUG] lsblk JSON parse échoue: "), std::string::npos) << out;
    EXPECT_EQ(map.size(), 1u);
  }
  // The flag is global and would affect later tests in the same process. The checks above are
  // EXPECTs, which do not leave the function, so a failed one still reaches this reset.
  exec::dryRun = false;
}

// A machine with an NVMe disk, a volume, a USB disk, a partition whose disk has no device node,
// and pseudo file systems; lsblk and the SMART reader stand in for the real ones.
TEST(CollectStorageInfo, MergesMountsLsblkAndSmart) {
  TempDir root, bin, data;
  // Of the nine mounts, proc, squashfs, tmpfs and fuse.portal are dropped and five remain. "/" and
  // the data directory really exist on the test machine and have real usage figures; the
  // /nonexistent paths have none.
  writeFile(root / "proc/1/mountinfo",
            "1 0 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
            "2 1 259:1 / /nonexistent/boot rw - vfat /dev/nvme0n1p1 rw\n"
            "3 1 0:5 / /proc rw - proc proc rw\n"
            "4 1 253:0 / " +
                data.path() +
                " rw - ext4 /dev/dm-0 rw\n"
                "5 1 8:1 / /nonexistent/old rw - ext4 /dev/sda1 rw\n"
                "6 1 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
                "7 1 0:30 / /mnt/tmp rw - tmpfs tmpfs rw\n"
                "8 1 8:17 / /nonexistent/usb rw - ext4 /dev/sdb1 rw\n"
                "9 1 0:31 / /run/user/0/doc rw - fuse.portal portal rw\n");
  // There is no dev/sda on purpose: /dev/sda1 then cannot be traced to a disk and must become a
  // record of its own.
  for (const char* dev : {"dev/nvme0n1", "dev/sdb", "dev/dm-0"}) writeFile(root / dev, "");
  writeFile(root / "sys/block/sdb/queue/rotational", "1\n");
  // Covers each way of merging: nvme0n1 and sdb are also reached through mounts, sdc is known only
  // here, and zram0 must be dropped. One size is a string to check that both forms reach the
  // capacity.
  writeLsblk(bin, R"({"blockdevices":[
      {"name":"nvme0n1","type":"disk","tran":"nvme","vendor":null,"model":"Samsung SSD 970 EVO Plus 1TB",
       "serial":"S4EWNX0R123456K","size":1000204886016,
       "children":[{"name":"nvme0n1p1","type":"part","size":536870912}]},
      {"name":"sdb","type":"disk","tran":"usb","vendor":"Seagate ","model":"Expansion HDD",
       "serial":"NA8F1234AB","size":"2000398934016"},
      {"name":"sdc","type":"disk","tran":"sata","vendor":"ATA     ","model":"ST2000DM008",
       "serial":"Z4Z1","size":2000398934016},
      {"name":"zram0","type":"disk","size":8589934592}]})");
  ScopedPath path(bin.path());
  std::vector<std::string> opened;
  inventory::SmartOpener smart = [&](const std::string& name) {
    opened.push_back(name);
    // Only the NVMe disk answers, so the same run shows both a filled SMART record and the
    // fallback for devices that cannot be opened.
    if (name != "/dev/nvme0n1") {
      return exec::Result<platform::SmartHandle>::failure("unknown drive type");
    }
    return platform::detectDrive(testsupport::fakeTransport(testsupport::nvmeDrive()));
  };

  auto details = inventory::collectStorageInfo(exec::Context::withTimeout(std::chrono::seconds(30)),
                                               platform::Root(root.path()), smart);

  // Measures the same two file systems separately. Totals are compared exactly since they should
  // not move between the two readings, while used space gets a tolerance.
  auto both = platform::usages(exec::Context::background(), {"/", data.path()});
  ASSERT_EQ(both.size(), 2u);
  const auto& rootUsage = both[0];
  const auto& dataUsage = both[1];
  ASSERT_TRUE(rootUsage.ok() && dataUsage.ok());
  ASSERT_TRUE(details.partitions.has_value());
  const auto& parts = *details.partitions;
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "/dev/nvme0n1p2");
  EXPECT_EQ(parts[0].fs_type, "ext4");
  EXPECT_EQ(parts[0].total_gb, rootUsage->total / kGB);
  ASSERT_TRUE(parts[0].used_gb.has_value() && parts[0].free_gb.has_value());
  EXPECT_NEAR(*parts[0].used_gb, rootUsage->used / kGB, 1.0);  // others write meanwhile
  EXPECT_EQ(parts[1].name, "/dev/nvme0n1p1");
  EXPECT_EQ(parts[1].total_gb, 0);  // no usage: 0 and nulls
  EXPECT_FALSE(parts[1].used_gb.has_value() || parts[1].free_gb.has_value());
  EXPECT_EQ(parts[2].name, "/dev/dm-0");
  EXPECT_EQ(parts[3].name, "/dev/sda1");
  EXPECT_EQ(parts[4].name, "/dev/sdb1");

  ASSERT_TRUE(details.devices.has_value());
  const auto& devs = *details.devices;
  std::vector<std::string> names;
  for (const auto& d : devs) names.push_back(d.name);
  // Both NVMe partitions fold into one disk, sdb1 leads to sdb, and dm-0 and sda1 stand for
  // themselves. With sdc from lsblk that makes five records from five partitions.
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/dm-0", "/dev/nvme0n1", "/dev/sda1", "/dev/sdb",
                                             "/dev/sdc"}));
  // Sorting makes the check independent of the order in which devices are opened, while a repeated
  // or missing call still shows up.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, names);  // SMART asked once per record

  EXPECT_EQ(devs[0].type, "disk");
  EXPECT_EQ(devs[0].capacity_gb, dataUsage->total / kGB);  // not a disk for lsblk
  EXPECT_EQ(devs[0].smart_health, "UNAVAILABLE");

  EXPECT_EQ(devs[1].type, "ssd");
  EXPECT_EQ(devs[1].interface, "nvme");
  EXPECT_EQ(devs[1].capacity_gb, 1000204886016 / kGB);  // lsblk replaces the file system's
  // lsblk gives a null vendor for this disk, so the name is not taken from its vendor field.
  EXPECT_EQ(devs[1].vendor, "Samsung");
  EXPECT_EQ(devs[1].model, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(devs[1].serial, "S4EWNX0R123456K");
  EXPECT_EQ(devs[1].smart_health, "PASSED");
  EXPECT_EQ(devs[1].temperature_c, 47);

  EXPECT_EQ(devs[2].type, "ssd");  // no /dev/sda node: the partition is the record
  // Its mount point does not exist and lsblk does not list sda, so neither source supplies a
  // capacity.
  EXPECT_EQ(devs[2].capacity_gb, 0);

  EXPECT_EQ(devs[3].type, "hdd");  // rotational
  EXPECT_EQ(devs[3].interface, "usb");
  EXPECT_EQ(devs[3].vendor, "Seagate ");
  EXPECT_EQ(devs[3].capacity_gb, 2000398934016 / kGB);

  EXPECT_EQ(devs[4].type, "");
  EXPECT_EQ(devs[4].vendor, "ATA     ");
  EXPECT_EQ(devs[4].smart_health, "UNAVAILABLE");
}

// A multi-device mount (bcachefs) gives its numbered partition and that partition's disk, which
// keeps the type of its name; the list of devices is no record of its own.
TEST(CollectStorageInfo, MultiDeviceMountReachesItsDisk) {
  TempDir root, bin;
  writeFile(root / "proc/1/mountinfo", testsupport::fixture("mountinfo/multi-device.mountinfo"));
  // create_symlink does not create parent directories, so the directory has to be there first.
  std::filesystem::create_directories(root / "sys/dev/block");
  // The target does not exist under the root, so following the link finds nothing; what it offers
  // is its text, which ends in the partition name sdc1 for device number 8:33.
  std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:17.0/ata3/block/sdc/sdc1",
                                  root / "sys/dev/block/8:33");
  for (const char* dev : {"dev/sda", "dev/sdc", "dev/sdd"}) writeFile(root / dev, "");
  writeFile(root / "sys/block/sdc/queue/rotational", "1\n");
  // lsblk lists only sdc, so the sda and sdd records expected below must come from the mount
  // table.
  writeLsblk(bin, R"({"blockdevices":[{"name":"sdc","type":"disk","tran":"sas","size":1024,
      "children":[{"name":"sdc1","type":"part"},{"name":"sdc2","type":"part"}]}]})");
  ScopedPath path(bin.path());

  auto details = inventory::collectStorageInfo(exec::Context::withTimeout(std::chrono::seconds(30)),
                                               platform::Root(root.path()), noSmart());

  ASSERT_TRUE(details.partitions.has_value() && details.devices.has_value());
  EXPECT_EQ((*details.partitions)[1].name, "/dev/sdc1");
  EXPECT_EQ((*details.partitions)[1].fs_type, "bcachefs");
  std::vector<std::string> names;
  for (const auto& d : *details.devices) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/sda", "/dev/sdc", "/dev/sdd"}));
  EXPECT_EQ((*details.devices)[1].type, "hdd");
  EXPECT_EQ((*details.devices)[1].interface, "sas");
}

TEST(CollectStorageInfo, EmptyAndNullLists) {
  TempDir bin, noMounts, onlyPseudo;
  ScopedPath path(bin.path());
  auto ctx = exec::Context::withTimeout(std::chrono::seconds(30));

  // No mount list: nothing else runs.
  writeLsblk(bin, R"({"blockdevices":[{"name":"sda","type":"disk","size":1}]})");
  auto none = inventory::collectStorageInfo(ctx, platform::Root(noMounts.path()), noSmart());
  EXPECT_FALSE(none.devices.has_value());
  EXPECT_FALSE(none.partitions.has_value());
  // This must be checked before the next collection, because the marker file is not removed
  // between runs.
  EXPECT_FALSE(std::filesystem::exists(bin / "lsblk.ran"));

  // Only pseudo file systems and no physical disk: both lists null, not empty.
  writeFile(onlyPseudo / "proc/1/mountinfo", "1 0 0:5 / /proc rw - proc proc rw\n");
  writeLsblk(bin, R"({"blockdevices":[{"name":"zram0","type":"disk","size":1}]})");
  auto empty = inventory::collectStorageInfo(ctx, platform::Root(onlyPseudo.path()), noSmart());
  // Shows that lsblk did run this time, so the null lists below come from filtering and not from
  // an early return.
  EXPECT_TRUE(std::filesystem::exists(bin / "lsblk.ran"));
  EXPECT_FALSE(empty.devices.has_value());
  EXPECT_FALSE(empty.partitions.has_value());

  // Devices come out in byte order of their paths.
  writeLsblk(bin, R"({"blockdevices":[{"name":"sdb","type":"disk"},{"name":"sdaa","type":"disk"},
                                      {"name":"sda","type":"disk"},{"name":"nvme0n1","type":"disk"}]})");
  auto sorted = inventory::collectStorageInfo(ctx, platform::Root(onlyPseudo.path()), noSmart());
  ASSERT_TRUE(sorted.devices.has_value());
  std::vector<std::string> names;
  for (const auto& d : *sorted.devices) names.push_back(d.name);
  // "sda" sorts before "sdaa", and "sdaa" before "sdb", unlike the order in which the kernel hands
  // out these names.
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/nvme0n1", "/dev/sda", "/dev/sdaa", "/dev/sdb"}));
}

// This machine, through the real mount table, lsblk and SMART reader, against lsblk and df.
TEST(CollectStorageInfo, ThisMachineAgainstLsblkAndDf) {
  auto details =
      inventory::collectStorageInfo(exec::Context::withTimeout(std::chrono::seconds(60)));

  auto lsblk = testsupport::runProcess({"lsblk", "-J", "-b", "-o", "NAME,TYPE,SIZE"});
  ASSERT_EQ(lsblk.status, 0) << lsblk.err;
  auto disks = inventory::parseLsblkOutput(lsblk.out);
  ASSERT_TRUE(disks.ok());
  // A container or virtual machine may show no physical disk at all, in which case a null device
  // list is valid and must not fail the test.
  bool anyPhysical = std::any_of(disks->begin(), disks->end(), [](const auto& d) {
    return d.type == "disk" && inventory::isPhysicalDevice("/dev/" + d.name);
  });
  if (anyPhysical) {
    ASSERT_TRUE(details.devices.has_value());
  }
  // Replaces a null list with an empty one so that the search below needs no special case. As a
  // named object it lets the reference bind without copying either list.
  static const std::vector<payload::StorageDevice> kNone;
  const auto& devices = details.devices ? *details.devices : kNone;
  for (const auto& disk : *disks) {
    if (disk.type != "disk") continue;
    SCOPED_TRACE(disk.name);
    std::string path = "/dev/" + disk.name;
    auto it =
        std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.name == path; });
    if (!inventory::isPhysicalDevice(path)) {
      EXPECT_EQ(it, devices.end());  // zram0 and the like
      continue;
    }
    ASSERT_NE(it, devices.end());
    EXPECT_EQ(it->capacity_gb, std::stod(disk.size) / kGB);
    // A device whose SMART data cannot be read still gets a text such as "UNAVAILABLE", so this
    // holds without access to the drive.
    EXPECT_FALSE(it->smart_health.empty());
  }

  auto df = testsupport::runProcess({"df", "-B1", "--output=source,size,used,avail", "/"});
  ASSERT_EQ(df.status, 0) << df.err;
  std::istringstream in(df.out);
  std::string line, source;
  double size = 0, used = 0, avail = 0;
  // Discards the header line of df, leaving the row for "/" to be read field by field.
  std::getline(in, line);
  in >> source >> size >> used >> avail;
  ASSERT_TRUE(details.partitions.has_value());
  auto root = std::find_if(details.partitions->begin(), details.partitions->end(),
                           [](const auto& p) { return p.mount_point == "/"; });
  ASSERT_NE(root, details.partitions->end());
  // df shows the mounted source as given; the inventory resolves these two forms.
  if (!source.starts_with("/dev/mapper/") && source != "/dev/root") {
    EXPECT_EQ(root->name, source);
  }
  // -B1 makes df report bytes, so the total can be compared exactly after the same division.
  EXPECT_EQ(root->total_gb, size / kGB);
  ASSERT_TRUE(root->used_gb && root->free_gb);
  EXPECT_NEAR(*root->used_gb, used / kGB, 0.5);  // other processes write meanwhile
  EXPECT_NEAR(*root->free_gb, avail / kGB, 0.5);

  // A list kept apart from the inventory's own filter, so a type dropped from that filter by
  // mistake is noticed if this machine mounts it.
  const std::vector<std::string> kPseudo = {"tmpfs",    "sysfs",   "proc",   "devtmpfs",
                                            "cgroup",   "cgroup2", "devpts", "securityfs",
                                            "squashfs", "overlay"};
  for (const auto& p : *details.partitions) {
    SCOPED_TRACE(p.mount_point);
    EXPECT_EQ(std::find(kPseudo.begin(), kPseudo.end(), p.fs_type), kPseudo.end());
    EXPECT_FALSE(p.mount_point.starts_with("/proc") || p.mount_point.starts_with("/sys") ||
                 p.mount_point.starts_with("/dev"));
  }
}

}  // namespace
