/*
 * Checks the device inventory at two levels. Parser tests feed captured or hand-written command
 * output straight to the parse functions and compare the fields they fill, mostly from tables of
 * cases. Collector tests run the whole path from command to result, usually with scripts put in
 * place of lspci, nvidia-smi, lsusb and dmidecode, and pin what each collector returns when its
 * command fails. Those failure results differ by collector: a default struct, an empty list or a
 * null optional. The dry-run test works through the process-wide switch exec::dryRun, which has to
 * be set before the collectors are called.
 */
#include "inventory/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/runner.h"
#include "exec/text.h"
#include "inventory/stand_in_tools.h"
#include "payload/json_writer.h"
#include "support/helpers.h"

namespace {

using inventory_test::StandInTools;
using testsupport::fixture;

// Renders a value as JSON text so that two structs can be compared with one EXPECT_EQ and a
// mismatch prints both in full. A failed write turns into the text "<error>" instead of
// dereferencing an empty result.
template <typename T>
std::string json(const T& v) {
  return payload::JsonWriter::write(v).value_or("<error>");
}

// Every call builds a new context with its own 30 seconds, so a test that runs several collectors
// does not spend one time budget across them.
exec::Context ctx() { return exec::Context::withTimeout(std::chrono::seconds(30)); }

// The model is the whole description after the class, and the vendor is the first word of it: "Red
// Hat, Inc. QXL" gives vendor "Red", and "Matrox", having no blank, gives "Matrox" for both.
TEST(ParseLspciDisplay, FirstDisplayControllerGivesVendorAndModel) {
  const struct {
    const char* name;
    std::string out;
    const char* vendor;
    const char* model;
  } kCases[] = {
      {.name = "single VGA line",
       .out = "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 620 (rev 07)\n",
       .vendor = "Intel",
       .model = "Intel Corporation UHD Graphics 620 (rev 07)"},
      {.name = "Intel VGA before NVIDIA 3D controller: the first one wins",
       .out = fixture("lspci/laptop_intel_nvidia.txt"),
       .vendor = "Intel",
       .model = "Intel Corporation UHD Graphics 620 (rev 07)"},
      {.name = "3D controller, later colons stay in the model",
       .out = "01:00.0 3D controller: NVIDIA Corporation GH100 [H100 SXM5 80GB]: rev a1\n",
       .vendor = "NVIDIA",
       .model = "NVIDIA Corporation GH100 [H100 SXM5 80GB]: rev a1"},
      {.name = "description without a blank is the vendor too",
       .out = "00:02.0 VGA compatible controller: Matrox\n",
       .vendor = "Matrox",
       .model = "Matrox"},
      {.name = "a qualifying line with too few colons is passed over",
       .out = "VGA compatible controller\n00:03.0 VGA compatible controller: Red Hat, Inc. QXL\n",
       .vendor = "Red",
       .model = "Red Hat, Inc. QXL"},
      {.name = "slots with a PCI domain: the slot's colons are not the description's",
       .out = fixture("lspci/ampere_domains.txt"),
       .vendor = "NVIDIA",
       .model = "NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)"},
      {.name = "this machine: no display controller",
       .out = fixture("lspci/vm_virtio.txt"),
       .vendor = "",
       .model = ""},
      {.name = "dry run text", .out = "DRY RUN OUTPUT", .vendor = "", .model = ""},
  };
  // The parser writes into a struct passed by reference, so each case starts from a fresh one.
  // That is what lets the cases without a display controller expect empty strings: nothing can be
  // left over from the case before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    payload::GPUDetails gpu;
    inventory::parseLspciDisplay(c.out, gpu);
    EXPECT_EQ(gpu.vendor, c.vendor);
    EXPECT_EQ(gpu.model, c.model);
  }
}

// The input is one line per GPU with name, driver version and memory separated by commas. Memory
// is an optional: 12288 is kept as a number, while "[N/A]" and 0 both have to end as null without
// costing the line its other two fields.
TEST(ParseNvidiaSmi, FirstLineFields) {
  const struct {
    const char* name;
    std::string out;
    const char* model;
    const char* driver;
    std::optional<std::int64_t> memory;
  } kCases[] = {
      {.name = "one GPU",
       .out = fixture("nvidia_smi/rtx3060.txt"),
       .model = "NVIDIA GeForce RTX 3060",
       .driver = "550.54.14",
       .memory = 12288},
      {.name = "[N/A] memory stays null; only the first GPU counts",
       .out = fixture("nvidia_smi/two_gpus_na_memory.txt"),
       .model = "NVIDIA GeForce RTX 3060",
       .driver = "550.54.14",
       .memory = std::nullopt},
      {.name = "zero memory stays null",
       .out = "Tesla T4, 535.1, 0\n",
       .model = "Tesla T4",
       .driver = "535.1",
       .memory = std::nullopt},
      {.name = "fewer than three fields change nothing",
       .out = "NVIDIA A100, 535.1\n",
       .model = "",
       .driver = "",
       .memory = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    payload::GPUDetails gpu;
    inventory::parseNvidiaSmi(c.out, gpu);
    EXPECT_EQ(gpu.model, c.model);
    EXPECT_EQ(gpu.driver_version, c.driver);
    EXPECT_EQ(gpu.memory_dedicated_mb, c.memory);
    // Looks at the first character of the expected model. An empty model means the line was
    // rejected, so the vendor must be untouched too; in the other cases the parser sets "NVIDIA"
    // itself, since the vendor is not among the fields of the line.
    EXPECT_EQ(gpu.vendor, *c.model ? "NVIDIA" : "");
  }
}

// Both commands answer at first, then they are made to fail one after the other, which walks
// through the order of preference: nvidia-smi, then lspci, then nothing.
TEST(CollectGPUInfo, StandInTools) {
  StandInTools tools;
  tools.addFixture("lspci", "lspci/laptop_intel_nvidia.txt");
  // The script exits with 3 unless its first two arguments are exactly this query and format. A
  // changed command line in the collector therefore shows up as a failed nvidia-smi, and the
  // NVIDIA expectations below no longer hold.
  tools.add("nvidia-smi",
            "[ \"$1 $2\" = '--query-gpu=name,driver_version,memory.total "
            "--format=csv,noheader,nounits' ] || exit 3\n"
            "cat '" +
                testsupport::fixturePath("nvidia_smi/rtx3060.txt") + "'");
  payload::GPUDetails gpu = inventory::collectGPUInfo(ctx());
  // The NVIDIA answer names the adapter: its vendor goes with it rather than the Intel one.
  EXPECT_EQ(gpu.vendor, "NVIDIA");
  EXPECT_EQ(gpu.model, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(gpu.driver_version, "550.54.14");
  EXPECT_EQ(gpu.memory_dedicated_mb, 12288);
  EXPECT_FALSE(gpu.memory_shared_mb);
  EXPECT_FALSE(gpu.api_support);

  // The lspci script from above is still in place, so the result falls back to the first display
  // controller of that fixture, the Intel one. The driver version and memory must be gone, as
  // lspci supplies neither.
  tools.addFailing("nvidia-smi");
  gpu = inventory::collectGPUInfo(ctx());
  EXPECT_EQ(gpu.vendor, "Intel");
  EXPECT_EQ(gpu.model, "Intel Corporation UHD Graphics 620 (rev 07)");
  EXPECT_EQ(gpu.driver_version, "");
  EXPECT_FALSE(gpu.memory_dedicated_mb);

  // With neither command working the result must equal a default struct, compared as JSON so that
  // every written field counts.
  tools.addFailing("lspci");
  EXPECT_EQ(*payload::JsonWriter::write(inventory::collectGPUInfo(ctx())),
            *payload::JsonWriter::write(payload::GPUDetails{}));
}

// FullMatch anchors the pattern at both ends. The last input has a quote in the middle and must be
// refused; a pattern that accepted it could run across the border between two quoted fields.
TEST(QuotedStringRegexp, NeedsOneCharacterBetweenQuotes) {
  EXPECT_TRUE(re2::RE2::FullMatch("\"Intel Corporation\"", inventory::quotedStringRegexp));
  EXPECT_FALSE(re2::RE2::FullMatch("\"\"", inventory::quotedStringRegexp));
  EXPECT_FALSE(re2::RE2::FullMatch("\"a\"b\"", inventory::quotedStringRegexp));
}

// Each case is one line of the quoted listing: a bare slot, then class, vendor and device in
// quotes. A line without three complete quoted fields yields no entry, which the table writes as a
// null `want`.
TEST(ParsePCIDevices, MmLines) {
  const struct {
    const char* name;
    std::string line;
    std::optional<payload::PCIInfo> want;
  } kCases[] = {
      {.name = "revision and subsystem fields after the three first",
       .line = "00:1f.3 \"Audio device\" \"Intel Corporation\" \"Cannon Lake PCH cAVS\" -r10 "
               "\"Dell\" \"Device 0871\"",
       .want = payload::PCIInfo{.slot = "00:1f.3",
                                .class_ = "Audio device",
                                .vendor = "Intel Corporation",
                                .device = "Cannon Lake PCH cAVS"}},
      {.name = "an empty device field stays empty instead of taking the subsystem vendor",
       .line = "00:1f.4 \"SMBus\" \"Intel Corporation\" \"\" -r30 \"Dell\" \"Device 0871\"",
       .want =
           payload::PCIInfo{
               .slot = "00:1f.4", .class_ = "SMBus", .vendor = "Intel Corporation", .device = ""}},
      {.name = "this machine: empty subsystem fields at the end",
       .line = "00:00.0 \"Host bridge\" \"Intel Corporation\" \"Device 0d57\" -p00 \"\" \"\"",
       .want = payload::PCIInfo{.slot = "00:00.0",
                                .class_ = "Host bridge",
                                .vendor = "Intel Corporation",
                                .device = "Device 0d57"}},
      {.name = "surrounding blanks are trimmed",
       .line = "  00:05.0 \"Unassigned class [ffff]\" \"Red Hat, Inc.\" \"Virtio 1.0 RNG\"  ",
       .want = payload::PCIInfo{.slot = "00:05.0",
                                .class_ = "Unassigned class [ffff]",
                                .vendor = "Red Hat, Inc.",
                                .device = "Virtio 1.0 RNG"}},
      {.name = "two quoted fields",
       .line = "03:00.0 \"Unassigned class\" \"Intel Corporation\"",
       .want = std::nullopt},
      {.name = "no blank", .line = "00:00.0", .want = std::nullopt},
      {.name = "unterminated quote", .line = "00:00.0 \"a\" \"b\" \"c", .want = std::nullopt},
      {.name = "dry run text", .line = "DRY RUN OUTPUT", .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The parser takes the whole output of the command rather than a single line, so the newline
    // that ends a real line is put back here.
    auto got = inventory::parsePCIDevices(c.line + "\n");
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Fatal on purpose: got[0] below may be read only once the entry is known to exist. A failure
    // here also ends the loop, so later cases do not run.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].slot, c.want->slot);
    EXPECT_EQ(got[0].class_, c.want->class_);
    EXPECT_EQ(got[0].vendor, c.want->vendor);
    EXPECT_EQ(got[0].device, c.want->device);
  }
}

TEST(ParsePCIDevices, FixturesKeepOrder) {
  auto vm = inventory::parsePCIDevices(fixture("lspci/vm_virtio_mm.txt"));
  ASSERT_EQ(vm.size(), 6u);
  EXPECT_EQ(vm[1].slot, "00:01.0");
  EXPECT_EQ(vm[1].device, "Virtio 1.0 memory balloon");
  EXPECT_EQ(vm[5].slot, "00:05.0");

  auto laptop = inventory::parsePCIDevices(fixture("lspci/laptop_mm_empty_field.txt"));
  std::vector<std::string> slots;
  for (const auto& d : laptop) slots.push_back(d.slot);
  EXPECT_EQ(slots,
            (std::vector<std::string>{"00:00.0", "00:02.0", "00:1f.3", "00:1f.4", "01:00.0"}));
  EXPECT_EQ(laptop[4].device, "GA106M [GeForce RTX 3060 Mobile / Max-Q]");
}

// The real lspci of this machine: every device of the plain listing appears once, in order.
TEST(CollectPCIDevices, RealLspci) {
  if (exec::lookPath("lspci").empty()) GTEST_SKIP() << "lspci is not installed";
  // The plain listing serves as the reference for the collector, which runs separately further
  // down. The devices of the machine must not change between the two runs.
  auto plain = exec::safeRun(ctx(), "lspci", {});
  ASSERT_TRUE(plain.ok()) << plain.error();
  std::vector<std::string> want;
  for (auto line : exec::splitLines(*plain)) {
    // The slot is everything before the first blank, "00:02.0" in "00:02.0 VGA compatible
    // controller: ...". In a line with no blank, find gives npos and substr keeps the whole line.
    if (!line.empty()) want.emplace_back(line.substr(0, line.find(' ')));
  }
  auto devices = inventory::collectPCIDevices(ctx());
  std::vector<std::string> got;
  for (const auto& d : devices) {
    got.push_back(d.slot);
    EXPECT_FALSE(d.class_.empty());
    EXPECT_FALSE(d.vendor.empty());
    // The plain listing reads "<slot> <class>: <vendor> <device>".
    EXPECT_NE(plain->find(d.slot + " " + d.class_ + ": " + d.vendor), std::string::npos) << d.slot;
  }
  // Comparing the vectors checks count and order together, so a dropped, doubled or moved device
  // fails here.
  EXPECT_EQ(got, want);
}

// A failed lspci gives a list that is written as "[]", unlike the USB collector, whose failure is
// a null.
TEST(CollectPCIDevices, FailureGivesEmptyList) {
  StandInTools tools;
  tools.addFailing("lspci");
  auto devices = inventory::collectPCIDevices(ctx());
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(*payload::JsonWriter::write(devices), "[]");
}

TEST(ParseUSBDevices, Lines) {
  auto got = inventory::parseUSBDevices(fixture("lsusb/desktop.txt"));
  ASSERT_TRUE(got);
  // Entries stand in the order of the fixture's lines, because the loop below compares them index
  // by index.
  const payload::USBInfo kWant[] = {
      {.bus = "002",
       .device = "001",
       .vendor_id = "1d6b",
       .product_id = "0003",
       .name = "Linux Foundation 3.0 root hub"},
      {.bus = "001",
       .device = "003",
       .vendor_id = "046d",
       .product_id = "c52b",
       .name = "Logitech, Inc. Unifying Receiver"},
      // Runs of blanks in the name collapse to one.
      {.bus = "001",
       .device = "004",
       .vendor_id = "8087",
       .product_id = "0029",
       .name = "Intel Corp. AX200 Bluetooth"},
      // Exactly six fields: no name.
      {.bus = "001", .device = "005", .vendor_id = "0bda", .product_id = "5411", .name = ""},
      // An identifier without a colon: both identifiers empty, the device still listed.
      {.bus = "001",
       .device = "006",
       .vendor_id = "",
       .product_id = "",
       .name = "Realtek hub without colon"},
      {.bus = "001",
       .device = "001",
       .vendor_id = "1d6b",
       .product_id = "0002",
       .name = "Linux Foundation 2.0 root hub"},
  };
  ASSERT_EQ(got->size(), std::size(kWant));
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json((*got)[i]), json(kWant[i]));
  }
  // Text without a usable line gives null rather than an empty list, and empty output counts the
  // same way.
  EXPECT_FALSE(inventory::parseUSBDevices("DRY RUN OUTPUT"));
  EXPECT_FALSE(inventory::parseUSBDevices(""));
}

TEST(CollectUSBDevices, FailureGivesNull) {
  StandInTools tools;
  tools.addFailing("lsusb");
  EXPECT_FALSE(inventory::collectUSBDevices(ctx()));
  // Replaces the failing script under the same name, so the second call shows that the null came
  // from the command and that nothing of the failure is remembered.
  tools.addFixture("lsusb", "lsusb/desktop.txt");
  auto got = inventory::collectUSBDevices(ctx());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 6u);
}

// One `board` goes through three calls in a row. The second base board call has to overwrite what
// the first stored, and parseBIOS then fills the BIOS fields.
TEST(ParseMotherboard, DmidecodeFixtures) {
  payload::MotherboardInfo board;
  inventory::parseBaseBoard(fixture("dmidecode_board/type2.txt"), board);
  EXPECT_EQ(board.vendor, "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(board.model, "PRIME B450M-A");
  EXPECT_EQ(board.bios_version, "") << "type 2 Version: lines are not the BIOS version";

  inventory::parseBaseBoard(fixture("dmidecode_board/type2_two_boards.txt"), board);
  EXPECT_EQ(board.vendor, "Supermicro");
  EXPECT_EQ(board.model, "X11DPi-N") << "the first base board section, the main board's";

  inventory::parseBIOS(fixture("dmidecode_board/type0.txt"), board);
  EXPECT_EQ(board.bios_vendor, "American Megatrends Inc.");
  EXPECT_EQ(board.bios_version, "1.40");
  EXPECT_EQ(board.bios_date, "03/15/2021");

  // Keys match by exact case and full name: neither "vendor:" nor "BIOS Revision:" may fill a
  // field, so the struct stays at its defaults.
  payload::MotherboardInfo lower;
  inventory::parseBIOS("\tvendor: x\n\tBIOS Revision: 5.17\n", lower);
  EXPECT_EQ(json(lower), json(payload::MotherboardInfo{}));
}

TEST(CollectMotherboardInfo, OneFailingCommandLeavesTheOther) {
  StandInTools tools;
  // Answers by the type given after -t: 2 fails, 0 prints the fixture and anything else exits with
  // 4. The BIOS fields can arrive only if the collector asks for the two types in separate runs
  // and carries on after the first one fails.
  tools.add("dmidecode",
            "[ \"$1\" = -t ] || exit 3\n"
            "case \"$2\" in\n"
            "  2) echo 'Permission denied' >&2; exit 1;;\n"
            "  0) cat '" +
                testsupport::fixturePath("dmidecode_board/type0.txt") +
                "';;\n"
                "  *) exit 4;;\n"
                "esac");
  payload::MotherboardInfo board = inventory::collectMotherboardInfo(ctx());
  EXPECT_EQ(board.vendor, "");
  EXPECT_EQ(board.model, "");
  EXPECT_EQ(board.bios_vendor, "American Megatrends Inc.");
  EXPECT_EQ(board.bios_date, "03/15/2021");
}

TEST(DeviceCollectors, DryRun) {
  StandInTools tools;
  // Set before the first collector call. Each collector must then give the same result as when its
  // command fails: defaults, an empty list or null.
  exec::dryRun = true;
  EXPECT_EQ(json(inventory::collectGPUInfo(ctx())), json(payload::GPUDetails{}));
  EXPECT_TRUE(inventory::collectPCIDevices(ctx()).empty());
  EXPECT_FALSE(inventory::collectUSBDevices(ctx()));
  EXPECT_EQ(json(inventory::collectMotherboardInfo(ctx())), json(payload::MotherboardInfo{}));
}

}  // namespace
