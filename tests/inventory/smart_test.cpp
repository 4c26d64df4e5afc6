/*
 * Checks how a storage record filled from lsblk is completed with a drive's SMART health,
 * temperature and identity, and what it keeps when a step fails. The tests on fake drives hand
 * annotateSmartDevice an opener that puts a transport over the fake and lets detectDrive choose
 * the kind; rows that must fail after detection build the handle themselves. A FakeLog shared by
 * opener and test outlives the handle, so commands and closing can be checked afterwards. Two
 * tests use the default opener on real paths, one in a child that has dropped root.
 */
#include "inventory/smart.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inventory/debug_capture.h"
#include "platform/fake_smart_transport.h"
#include "support/devices.h"
#include "support/helpers.h"
#include "support/namespaces.h"

namespace {

using testsupport::ByteVec;
using testsupport::FakeDrive;
using testsupport::FakeLog;
using testsupport::hexFixture;

// The returned opener ignores the path and holds its own copy of the drive, so later changes to
// the caller's FakeDrive do not reach it. The log is shared instead, so a test that passes one can
// read it after the call.
inventory::SmartOpener openerFor(const FakeDrive& drive,
                                 std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>()) {
  return [drive, log](const std::string&) {
    return platform::detectDrive(testsupport::fakeTransport(drive, log));
  };
}

// The model and serial are texts that no fake drive returns, so finding them after a call shows
// that SMART did not replace them.
payload::StorageDevice fromLsblk(const std::string& name, const std::string& vendor = "") {
  payload::StorageDevice d;
  d.name = name;
  d.type = "ssd";
  d.vendor = vendor;
  d.model = "lsblk model";
  d.serial = "lsblk serial";
  d.capacity_gb = 10;
  return d;
}

// The vendor is the first word once leading spaces and tabs are skipped, so "\tINTEL\tSSDSC2KB"
// gives INTEL. An empty or blank model gives an empty vendor.
TEST(GuessVendorFromModel, FirstWord) {
  const struct {
    const char* model;
    const char* want;
  } kCases[] = {
      {"Samsung SSD 970 EVO Plus 1TB", "Samsung"},
      {"  WDC WD40EFRX-68N32N0", "WDC"},
      {"ST2000DM008-2FR102", "ST2000DM008-2FR102"},  // a product code, not a maker
      {"\tINTEL\tSSDSC2KB", "INTEL"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(inventory::guessVendorFromModel(c.model), c.want);
  }
}

TEST(AnnotateSmartDevice, EachKindOfDrive) {
  FakeDrive nvmeWarn = testsupport::nvmeDrive();
  nvmeWarn.nvme_smart_log = hexFixture("nvme-smart-log-warning.hex");
  FakeDrive nvmeCold = testsupport::nvmeDrive();
  // 512 zero bytes carry no warning bit, hence PASSED. NVMe gives temperatures in kelvin, so
  // converting the zero field would yield -273; the row expects 0, which stands for no reading.
  nvmeCold.nvme_smart_log = ByteVec(512);
  FakeDrive sataFailing = testsupport::sataDrive();
  // An ATA drive reports an exceeded threshold by returning 0xF4 and 0x2C in these two registers,
  // where a healthy one returns 0x4F and 0xC2. The temperature of 34 must survive the failure.
  sataFailing.ata_return_status->lba_mid = 0xF4;
  sataFailing.ata_return_status->lba_high = 0x2C;
  FakeDrive sasFailing = testsupport::sasDrive();
  sasFailing.log_pages[0x2F] = hexFixture("scsi-log-ie-failure.hex");
  const struct {
    const char* what;
    FakeDrive drive;
    // An empty vendor is filled in from the drive; a non-empty one is kept byte for byte, so "ATA
    // " keeps its trailing blanks although the model begins with Samsung.
    const char* lsblkVendor;
    const char* health;
    std::int64_t temperature;
    const char* vendor;
    const char* model;
    const char* serial;
  } kCases[] = {
      {"nvme", testsupport::nvmeDrive(), "", "PASSED", 47, "Samsung",
       "Samsung SSD 970 EVO Plus 1TB", "S4EWNX0R123456K"},
      {"nvme critical warning", nvmeWarn, "", "FAILED: critical warning 0x04", 37, "Samsung",
       "Samsung SSD 970 EVO Plus 1TB", "S4EWNX0R123456K"},
      {"nvme without temperature", nvmeCold, "", "PASSED", 0, "Samsung",
       "Samsung SSD 970 EVO Plus 1TB", "S4EWNX0R123456K"},
      {"sata keeps the lsblk vendor", testsupport::sataDrive(), "ATA     ", "PASSED", 34,
       "ATA     ", "Samsung SSD 860 EVO 500GB", "S3Z9NB0K123456A"},
      {"sata threshold exceeded", sataFailing, "", "FAILED: SMART threshold exceeded", 34,
       "Samsung", "Samsung SSD 860 EVO 500GB", "S3Z9NB0K123456A"},
      {"scsi behind a usb bridge", testsupport::scsiDrive(), "", "FAILED: os not supported", 0,
       "Seagate", "Expansion HDD", "NA8F1234AB"},
      {"sas", testsupport::sasDrive(), "", "PASSED", 38, "Seagate", "Expansion HDD", "NA8F1234AB"},
      {"sas failure predicted", sasFailing, "",
       "FAILED: failure prediction threshold exceeded (ASC 5Dh, ASCQ FFh)", 38, "Seagate",
       "Expansion HDD", "NA8F1234AB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<FakeLog>();
    payload::StorageDevice d = fromLsblk("/dev/x", c.lsblkVendor);
    inventory::annotateSmartDevice(&d, openerFor(c.drive, log));
    EXPECT_EQ(d.smart_health, c.health);
    EXPECT_EQ(d.temperature_c, c.temperature);
    EXPECT_EQ(d.vendor, c.vendor);
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.serial, c.serial);
    EXPECT_EQ(d.name, "/dev/x");
    EXPECT_EQ(d.type, "ssd");
    EXPECT_EQ(d.capacity_gb, 10);
    EXPECT_TRUE(log->closed);
  }
}

// Each row makes some step fail and compares the whole captured output, so a missing, extra or
// reordered line is caught. The steps are independent: a failed one leaves its fields as lsblk
// gave them while the others still fill theirs.
TEST(AnnotateSmartDevice, TraceLinesAndWhatSurvivesEachFailure) {
  FakeDrive nvmeNoLog = testsupport::nvmeDrive();
  nvmeNoLog.nvme_smart_log.reset();
  FakeDrive sataNoIdentify = testsupport::sataDrive();
  sataNoIdentify.ata_identify.reset();
  FakeDrive scsiNoPage = testsupport::scsiDrive();
  // The second byte of a VPD answer names its page. It is 0x83 here where 0x80 was asked for, so
  // the lsblk serial stays, while the model from the inquiry is still taken.
  scsiNoPage.vpd80 = ByteVec{0x00, 0x83, 0x00, 0x00};
  const struct {
    const char* what;
    inventory::SmartOpener open;
    const char* trace;
    const char* health;
    const char* model;
    const char* serial;
    std::int64_t temperature;
  } kCases[] = {
      {"open fails",
       [](const std::string&) {
         return exec::Result<platform::SmartHandle>::failure("unknown drive type");
       },
       "[DEBUG] SMART open /dev/x impossible: unknown drive type\n", "UNAVAILABLE", "lsblk model",
       "lsblk serial", 0},
      {"generic read fails", openerFor(nvmeNoLog),
       "[DEBUG] SMART lecture générique /dev/x échouée: fake: nvme smart log: Inappropriate "
       "ioctl\n",
       "FAILED: fake: nvme smart log: Inappropriate ioctl", "Samsung SSD 970 EVO Plus 1TB",
       "S4EWNX0R123456K", 0},
      {"sata identify fails after detection",
       [&](const std::string&) {
         // The handle is built with its kind given, bypassing detectDrive, so the missing identify
         // data is first met by annotateSmartDevice. Health and temperature do not need it: PASSED
         // and 34 are still expected.
         return exec::Result<platform::SmartHandle>::success(platform::SmartHandle(
             platform::DriveKind::kSata, testsupport::fakeTransport(sataNoIdentify)));
       },
       "[DEBUG] SMART Identify SATA /dev/x échoué: fake: ata identify: aborted\n", "PASSED",
       "lsblk model", "lsblk serial", 34},
      {"scsi inquiry fails after detection",
       [](const std::string&) {
         return exec::Result<platform::SmartHandle>::success(
             platform::SmartHandle(platform::DriveKind::kScsi, testsupport::fakeTransport({})));
       },
       "[DEBUG] SMART lecture générique /dev/x échouée: os not supported\n"
       "[DEBUG] SMART Inquiry SCSI /dev/x échouée: fake: inquiry: check condition\n",
       "FAILED: os not supported", "lsblk model", "lsblk serial", 0},
      {"nvme identify fails after detection",
       [](const std::string&) {
         FakeDrive d{.nvme_smart_log = hexFixture("nvme-smart-log.hex")};
         return exec::Result<platform::SmartHandle>::success(
             platform::SmartHandle(platform::DriveKind::kNvme, testsupport::fakeTransport(d)));
       },
       "[DEBUG] SMART Identify NVMe /dev/x échoué: fake: nvme identify controller: "
       "Inappropriate ioctl\n",
       "PASSED", "lsblk model", "lsblk serial", 47},
      {"scsi serial page of another code", openerFor(scsiNoPage),
       "[DEBUG] SMART lecture générique /dev/x échouée: os not supported\n"
       "[DEBUG] SMART Serial SCSI /dev/x échouée: SCSI VPD: page code 0x83 instead of 0x80\n",
       "FAILED: os not supported", "Expansion HDD", "lsblk serial", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    inventory::SmartOpener open = c.open;
    payload::StorageDevice d = fromLsblk("/dev/x", "lsblk vendor");
    testsupport::DebugCapture capture;
    inventory::annotateSmartDevice(&d, open);
    EXPECT_EQ(capture.finish(), c.trace);
    EXPECT_EQ(d.smart_health, c.health);
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.serial, c.serial);
    EXPECT_EQ(d.vendor, "lsblk vendor");
    EXPECT_EQ(d.temperature_c, c.temperature);
  }
}

// The real opener wraps each device in the tracing transport: every command leaves one line with
// its opcode, outcome and byte count, and the answers reach the reader unchanged.
TEST(AnnotateSmartDevice, TracedTransportWritesEachCommand) {
  FakeDrive failing = testsupport::sataDrive();
  failing.ata_smart_data.reset();
  auto log = std::make_shared<FakeLog>();
  inventory::SmartOpener traced = [&](const std::string& path) {
    // The tracing layer sits below detectDrive, so the commands that detect the drive are traced
    // as well as those that read it.
    return platform::detectDrive(
        platform::traceTransport(testsupport::fakeTransport(failing, log), path));
  };
  payload::StorageDevice plain = fromLsblk("/dev/x");
  // This reference run has a log of its own and ends before the capture starts, so it adds nothing
  // to the counts compared below.
  inventory::annotateSmartDevice(&plain, openerFor(failing));

  payload::StorageDevice d = fromLsblk("/dev/x");
  testsupport::DebugCapture capture;
  inventory::annotateSmartDevice(&d, traced);
  const std::string trace = capture.finish();

  EXPECT_EQ(d.smart_health, plain.smart_health);
  EXPECT_EQ(d.model, plain.model);
  EXPECT_EQ(d.temperature_c, plain.temperature_c);
  std::size_t commandLines = 0;
  // The " : " right after the path picks out the command lines from the reader's own messages.
  // Stepping one past each match keeps the search from finding it again.
  for (std::size_t at = 0; (at = trace.find("[DEBUG] SMART /dev/x : ", at)) != std::string::npos;
       ++at) {
    ++commandLines;
  }
  EXPECT_EQ(commandLines, log->commands.size()) << trace;
  EXPECT_THAT(trace, testing::HasSubstr("[DEBUG] SMART /dev/x : NVMe admin opcode 0x06 : fake: "
                                        "nvme identify controller: Inappropriate ioctl (4096 "
                                        "octets)\n"));
  EXPECT_THAT(trace, testing::HasSubstr("[DEBUG] SMART /dev/x : SCSI opcode 0x12 : OK ("));
  EXPECT_THAT(trace, testing::HasSubstr("[DEBUG] SMART /dev/x : ATA commande 0xec features 0x00 : "
                                        "OK, statut 0x00 (512 octets)\n"));
  EXPECT_THAT(trace, testing::HasSubstr("[DEBUG] SMART /dev/x : ATA commande 0xb0 features 0xd0 : "
                                        "fake: smart read data: aborted (512 octets)\n"));
}

TEST(AnnotateSmartDevice, NoRecordOrNoNameIsLeftAlone) {
  bool opened = false;
  inventory::SmartOpener open = [&](const std::string&) {
    opened = true;
    return exec::Result<platform::SmartHandle>::failure("unknown drive type");
  };
  inventory::annotateSmartDevice(nullptr, open);
  // A default record has no name, so there is nothing to open. Its health must stay empty, unlike
  // the UNAVAILABLE given to a device that could not be opened.
  payload::StorageDevice d;
  inventory::annotateSmartDevice(&d, open);
  EXPECT_FALSE(opened);
  EXPECT_EQ(d.smart_health, "");
}

// The real reader on this machine's devices: none is a drive it can speak to.
TEST(AnnotateSmartDevice, RealPathsThatAreNotDrivesAreUnavailable) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "file", "");
  for (std::string path : {std::string("/dev/vda"), std::string("/dev/zram0"),
                           std::string("/dev/null"), dir / "file", dir / "missing"}) {
    SCOPED_TRACE(path);
    // A machine need not have these device nodes, so an absent one is skipped. The prefix test
    // lets dir / "missing" through, because a path that does not exist must also end as
    // UNAVAILABLE.
    if (path.starts_with("/dev/") && access(path.c_str(), F_OK) != 0) continue;
    payload::StorageDevice d = fromLsblk(path, "0x1af4");
    inventory::annotateSmartDevice(&d);
    EXPECT_EQ(d.smart_health, "UNAVAILABLE");
    EXPECT_EQ(d.vendor, "0x1af4");
    EXPECT_EQ(d.model, "lsblk model");
    EXPECT_EQ(d.serial, "lsblk serial");
    EXPECT_EQ(d.temperature_c, 0);
  }
}

// Without the rights to open block devices (a child running as nobody): "UNAVAILABLE", and the
// open error is the access error.
TEST(AnnotateSmartDevice, WithoutRightsIsUnavailable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string name = testsupport::firstDisk();
  if (name.empty()) GTEST_SKIP() << "this machine has no disk in /sys/block";
  const dev_t device = testsupport::sysfsDevice("/sys/block/" + name);
  testsupport::TempDir work(testsupport::nodeFriendlyBase());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // Ends the child with _exit, so no destructor or test teardown runs a second time there.
    // Status 0 means the whole report was written and 3 a short write; 2 below means the rights
    // could not be dropped.
    auto say = [&](const std::string& text) {
      ssize_t n = write(fds[1], text.data(), text.size());
      _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
    };
    // A container shows the machine's disks in /sys but not in /dev: a node of the disk then.
    std::string disk = "/dev/" + name;
    mkdir((work / "dev").c_str(), 0755);
    struct stat st{};
    const bool present = stat(disk.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    // The mount namespace is tried only when /dev lacks the disk, since && stops at a false left
    // side. An empty answer means it was obtained.
    testsupport::DeviceNodes nodes(work / "dev",
                                   !present && testsupport::privateMountNamespace().empty());
    if (!present) {
      std::string why;
      disk = nodes.node(disk, S_IFBLK, device, &why);
      if (disk.empty()) say("skip " + why);
    }
    // Groups go first, then gid, then uid: once the user is no longer root, the kernel refuses the
    // other two. Setting real, effective and saved ids together leaves no root id to return to.
    // The node must exist by now, as making it needs root.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    payload::StorageDevice d = fromLsblk(disk, "0x1af4");
    inventory::annotateSmartDevice(&d);
    // Opened again directly, because the record says only UNAVAILABLE and the parent also checks
    // the text of the error.
    auto transport = platform::openLinuxTransport(disk);
    say(disk + "|" + d.smart_health + "|" + d.vendor + "|" + d.model + "|" +
        std::to_string(d.temperature_c) + "|" + transport.error());
  }
  // Without this close the parent would itself hold a write end, and the read loop would never see
  // end of file.
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (report.starts_with("skip "))
    GTEST_SKIP() << "no node of /dev/" << name << " can be made: " << report.substr(5);
  // The child chooses the path, either the one in /dev or a node it made, so the expected line is
  // built from the first field reported.
  const std::string disk = report.substr(0, report.find('|'));
  EXPECT_EQ(report,
            disk + "|UNAVAILABLE|0x1af4|lsblk model|0|open " + disk + ": Permission denied");
}

}  // namespace
