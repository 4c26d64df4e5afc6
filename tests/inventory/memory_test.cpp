/*
 * Feeds hand-built SMBIOS tables and a fixed /proc/meminfo to the RAM collector and checks the
 * figures, the module list and the debug lines that come out. The parsing rules are tried first on
 * single bytes and structures, then through the whole collection on a scratch root, including
 * sources that are absent or cut short. The same table bytes are also given to dmidecode, whose
 * text is parsed and compared field by field. The last test reads the live /proc/meminfo instead.
 * Tests that look at the debug lines hold a DebugTrace around the collection and take its text
 * once.
 */
#include "inventory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "exec/runner.h"
#include "exec/switches.h"
#include "exec/values.h"
#include "inventory/memory_root.h"
#include "payload/trace_line.h"
#include "platform/smbios_builder.h"
#include "support/helpers.h"

namespace {

using namespace smbiostest;
using inventory::collectRAMInfo;
using memorytest::MemoryRoot;

// Turns the debug trace on, in a scratch working directory (debug.log lands there), and
// collects what it prints.
class DebugTrace {
 public:
  // The old directory is recorded before the change, since the destructor returns to it. The
  // switch and the capture are process-wide, so two of these must not be alive at once: gtest
  // accepts one stdout capture at a time.
  DebugTrace() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(cwd_.path());
    exec::debug = true;
    testing::internal::CaptureStdout();
  }
  // Puts the process back as it was, also when a failed ASSERT leaves the test early. A capture
  // nobody took is ended here, or the next CaptureStdout would abort. The directory change comes
  // in the body because cwd_ is destroyed only after it, when the process should no longer stand
  // in that directory.
  ~DebugTrace() {
    if (!taken_) testing::internal::GetCapturedStdout();
    exec::debug = false;
    std::filesystem::current_path(old_);
  }
  // Ends the capture and hands over its text, so it can be called once per object. Debug output
  // stays switched on until the object dies, but what is printed after this call goes to the real
  // stdout.
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  testsupport::TempDir cwd_;
  std::filesystem::path old_;
  bool taken_ = false;
};

// Runs the whole collection on the fixture instead of the live system. The context carries no
// deadline of the test's making.
payload::RAMDetails collect(const MemoryRoot& m) {
  return collectRAMInfo(exec::Context::background(), m.root());
}

// One memory array and four devices, of which A1 and B1 hold a module and A2 and B2 have size 0.
// The capacity 0x08000000 KiB is 134217728 / 1024 = 131072 MB, and the size 0x4000 is 16384 MB.
// Callers rely on the order: the array is at index 0, where one test replaces it, and the
// end-of-table structure is last, where another inserts in front of it. The trailing spaces in the
// part number are deliberate input: they must come through uncut.
std::vector<Structure> fourSlotsTwoModules() {
  return {type16({.ecc = 6, .maxCapacityKiB = 0x08000000, .devices = 4}),
          type17({.handle = 0x1100,
                  .size = 0x4000,
                  .locator = "DIMM_A1",
                  .type = 26,
                  .typeDetail = 0x4080,
                  .speed = 3200,
                  .manufacturer = "Samsung",
                  .partNumber = "M378A2G43AB3-CWE    ",
                  .attributes = 0x02,
                  .configuredSpeed = 2933}),
          type17({.handle = 0x1101,
                  .size = 0,
                  .locator = "DIMM_A2",
                  .type = 2,
                  .typeDetail = 0x0004,
                  .speed = 0,
                  .manufacturer = "",
                  .partNumber = ""}),
          type17({.handle = 0x1102,
                  .size = 0x4000,
                  .locator = "DIMM_B1",
                  .type = 26,
                  .typeDetail = 0x4080,
                  .speed = 3200,
                  .manufacturer = "Samsung",
                  .partNumber = "M378A2G43AB3-CWE    ",
                  .attributes = 0x02,
                  .configuredSpeed = 2933}),
          type17({.handle = 0x1103,
                  .size = 0,
                  .formFactor = 2,
                  .locator = "DIMM_B2",
                  .type = 2,
                  .typeDetail = 0x0004,
                  .speed = 0}),
          endOfTable()};
}

// Only the low four bits count: 0x81 gives 1, and 0x10 leaves 0, which reads as "Unknown" just as
// 0x00 does. The largest rank is 15, from 0x0F.
TEST(MemoryRank, LowFourBits) {
  const struct {
    std::uint8_t attributes;
    const char* rank;
  } kCases[] = {{.attributes = 0x02, .rank = "2"},
                {.attributes = 0x10, .rank = "Unknown"},
                {.attributes = 0x00, .rank = "Unknown"},
                {.attributes = 0x0F, .rank = "15"},
                {.attributes = 0x81, .rank = "1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(inventory::memoryRank(c.attributes), c.rank);
  }
}

// Each case sets only the fields it is about. The builder's defaults supply the rest, which is
// where 4 slots and 65536 MB come from in cases that name neither. The length cuts the structure
// at a byte offset: 13 keeps the capacity but ends just before the device count, 10 ends inside
// the capacity, and 4 leaves only the header. A field that is not wholly inside the length reads
// as zero or false, while the fields before it keep their values.
TEST(PhysicalMemoryArray, OffsetsAndShortStructures) {
  const struct {
    const char* name;
    Array array;
    std::int64_t slots;
    bool ecc;
    std::int64_t maxMB;
  } kCases[] = {
      {.name = "4 GiB",
       .array = {.ecc = 3, .maxCapacityKiB = 0x00400000},
       .slots = 4,
       .ecc = false,
       .maxMB = 4096},
      {.name = "extended 2^42 bytes",
       .array = {.ecc = 5, .maxCapacityKiB = 0x80000000, .extendedBytes = 1ull << 42},
       .slots = 4,
       .ecc = true,
       .maxMB = 4194304},
      {.name = "ecc byte 1 (Other)", .array = {.ecc = 1}, .slots = 4, .ecc = false, .maxMB = 65536},
      {.name = "ecc byte 2 (Unknown)",
       .array = {.ecc = 2},
       .slots = 4,
       .ecc = false,
       .maxMB = 65536},
      {.name = "ecc byte 4 (Parity)", .array = {.ecc = 4}, .slots = 4, .ecc = true, .maxMB = 65536},
      {.name = "ecc byte 6", .array = {.ecc = 6}, .slots = 4, .ecc = true, .maxMB = 65536},
      {.name = "ecc byte 7 (CRC)", .array = {.ecc = 7}, .slots = 4, .ecc = true, .maxMB = 65536},
      {.name = "ecc byte 8", .array = {.ecc = 8}, .slots = 4, .ecc = false, .maxMB = 65536},
      {.name = "ecc byte 0", .array = {.ecc = 0}, .slots = 4, .ecc = false, .maxMB = 65536},
      // SMBIOS 2.1 layout (15 bytes): no extended field, so the marker means "unknown".
      {.name = "2.1 layout, capacity unknown",
       .array = {.maxCapacityKiB = 0x80000000, .length = 15},
       .slots = 4,
       .ecc = false,
       .maxMB = 0},
      {.name = "marker, extended field cut short",
       .array = {.maxCapacityKiB = 0x80000000, .extendedBytes = 1ull << 42, .length = 20},
       .slots = 4,
       .ecc = false,
       .maxMB = 0},
      {.name = "cut before the device count",
       .array = {.ecc = 6, .length = 13},
       .slots = 0,
       .ecc = true,
       .maxMB = 65536},
      {.name = "cut before the capacity",
       .array = {.ecc = 6, .length = 10},
       .slots = 0,
       .ecc = true,
       .maxMB = 0},
      {.name = "header only",
       .array = {.ecc = 6, .length = 4},
       .slots = 0,
       .ecc = false,
       .maxMB = 0},
      {.name = "260 devices, a word",
       .array = {.devices = 260},
       .slots = 260,
       .ecc = false,
       .maxMB = 65536},
      {.name = "video memory, not system memory",
       .array = {.use = 4, .ecc = 6, .devices = 2},
       .slots = 0,
       .ecc = false,
       .maxMB = 0},
  };
  // Capacities are in KiB and come out in MB: 0x00400000 is 4194304 KiB, so 4096 MB. The value
  // 0x80000000 is a marker that sends the reader to the extended field, which is in bytes: 2^42 /
  // 2^20 = 4194304 MB.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Table t = table({type16(c.array), endOfTable()});
    auto info = platform::parseSmbios(entryPoint64(t), t.bytes);
    // An ASSERT here because value() is read next and needs a successful parse.
    ASSERT_TRUE(info.ok()) << info.error();
    auto got = inventory::parseSMBIOSPhysicalMemoryArray(info.value());
    EXPECT_EQ(got.slotsTotal, c.slots);
    EXPECT_EQ(got.ecc, c.ecc);
    EXPECT_EQ(got.maxCapacityMB, c.maxMB);
  }
  // A table without any memory array is still a valid table and gives zeros, not an error. The
  // entry point and the bytes come from separate builds of the same input, so they must agree with
  // each other.
  auto none =
      platform::parseSmbios(entryPoint64(table({endOfTable()})), table({endOfTable()}).bytes);
  ASSERT_TRUE(none.ok());
  auto got = inventory::parseSMBIOSPhysicalMemoryArray(none.value());
  EXPECT_EQ(got.slotsTotal, 0);
  EXPECT_FALSE(got.ecc);
  EXPECT_EQ(got.maxCapacityMB, 0);
}

// The same structures must give the same figures behind either kind of entry point; only the
// version in the trace differs.
TEST(CollectRAMInfo, FourSlotsTwoModules) {
  for (bool sixtyFour : {false, true}) {
    SCOPED_TRACE(sixtyFour ? "64-bit entry point" : "32-bit entry point");
    MemoryRoot m(fourSlotsTwoModules(), sixtyFour);
    // Built after the root, so the capture holds what the collection prints and nothing from
    // writing the fixture.
    DebugTrace trace;
    payload::RAMDetails r = collect(m);
    std::string out = trace.take();
    // The figures follow from the fixture's meminfo. Free is MemAvailable, not MemFree: 10485760 /
    // 1024 = 10240, where MemFree would give 2048. Used is the rest of the total, 16384 - 10240 =
    // 6144, and shared is Shmem, 524288 / 1024 = 512.
    EXPECT_EQ(r.total_mb, 16384);
    EXPECT_EQ(r.used_mb, 6144);
    EXPECT_EQ(r.free_mb, 10240);
    EXPECT_EQ(r.shared_mb, 512);
    EXPECT_EQ(r.slots_total, 4);
    EXPECT_EQ(r.slots_used, 2);
    EXPECT_EQ(r.max_capacity_mb, 131072);
    EXPECT_TRUE(r.ecc);
    // Both ASSERTs guard the indexing below, which reads elements 0 to 3 of the layout.
    ASSERT_TRUE(r.layout.has_value());
    ASSERT_EQ(r.layout->size(), 4u);
    const payload::MemoryModule& a1 = (*r.layout)[0];
    EXPECT_EQ(payload::trace(a1),
              "{slot:DIMM_A1 size_mb:16384 type:DDR4 speed_mhz:3200 configured_speed_mhz:2933 "
              "form_factor:DIMM type_detail:Synchronous Unbuffered (Unregistered) rank:2 "
              "manufacturer:Samsung part_number:M378A2G43AB3-CWE    }");
    // An empty slot keeps its place in the layout. Its form factor and type codes are 2 and its
    // type detail is 0x0004, which SMBIOS defines as Unknown. The fixture names no manufacturer
    // for it, and that reads as "Not Specified" rather than as an empty string.
    const payload::MemoryModule& b2 = (*r.layout)[3];
    EXPECT_EQ(b2.slot, "DIMM_B2");
    EXPECT_EQ(b2.size_mb, 0);
    EXPECT_EQ(b2.rank, "Unknown");
    EXPECT_EQ(b2.type, "Unknown");
    EXPECT_EQ(b2.form_factor, "Unknown");
    EXPECT_EQ(b2.type_detail, "Unknown");
    EXPECT_EQ(b2.manufacturer, "Not Specified");
    std::string version = sixtyFour ? "3.2.0" : "2.8.0";
    // The whole text is compared, so the wording, the order of the lines and one line per device,
    // empty or not, are all fixed here. The 6 tables are the array, the four devices and the
    // end-of-table structure.
    EXPECT_EQ(out,
              "[DEBUG] SMBIOS détecté : SMBIOS " + version +
                  " (6 tables)\n"
                  "[DEBUG] [SMBIOS RAW] Handle=0x1000 slots_byte=0x4 (4)\n"
                  "[DEBUG] Module SMBIOS détecté : DIMM_A1 " +
                  payload::trace(a1) +
                  "\n"
                  "[DEBUG] Module SMBIOS détecté : DIMM_A2 " +
                  payload::trace((*r.layout)[1]) +
                  "\n"
                  "[DEBUG] Module SMBIOS détecté : DIMM_B1 " +
                  payload::trace((*r.layout)[2]) +
                  "\n"
                  "[DEBUG] Module SMBIOS détecté : DIMM_B2 " +
                  payload::trace(b2) +
                  "\n"
                  "[DEBUG] Mémoire SMBIOS : slots_total=4 slots_used=2 ecc=true max=131072MB\n"
                  "[DEBUG] RAM result: max=131072MB slotsTotal=4 slotsUsed=2 layout=4 modules\n");
  }
}

// The array's count is checked against the four devices found. It stands when it lies between the
// list's length and four times that, here 4 to 16; 2 and 32 fall outside and become 4. A count of
// 0 also ends as 4, but as a missing value and without the correction line.
TEST(CollectRAMInfo, SlotCountCorrectedAgainstTheModuleList) {
  const struct {
    std::uint16_t slotByte;
    std::int64_t want;
    bool corrected;
  } kCases[] = {
      {.slotByte = 2, .want = 4, .corrected = true},     // fewer slots than modules
      {.slotByte = 32, .want = 4, .corrected = true},    // more than four times the list
      {.slotByte = 16, .want = 16, .corrected = false},  // four times the list is believable
      {.slotByte = 0, .want = 4, .corrected = false},    // taken from the list before the check
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slotByte);
    std::vector<Structure> s = fourSlotsTwoModules();
    // Replaces only the array; the four devices behind it stay.
    s[0] = type16({.devices = c.slotByte});
    MemoryRoot m(s);
    DebugTrace trace;
    payload::RAMDetails r = collect(m);
    std::string out = trace.take();
    EXPECT_EQ(r.slots_total, c.want);
    // Built for each case, also for those where it must be absent: with 16 slots the text
    // "slots_total=16 => 4" may not appear.
    std::string line =
        "Correction RAM slots_total=" + std::to_string(c.slotByte) + " => 4 (layout=4)\n";
    EXPECT_EQ(out.find(line) != std::string::npos, c.corrected) << out;
  }
}

// The size word has three readings. Plain values are MiB. With bit 15 set the rest is KiB: 0x8400
// leaves 0x400, 1024 KiB, so 1 MB. The value 0x7FFF points to the extended size in MiB, where bit
// 31 is dropped: 0x80010000 leaves 0x10000, 65536 MB.
TEST(CollectRAMInfo, SizeRulesAndPopulatedCount) {
  const struct {
    const char* name;
    std::uint16_t size;
    std::uint32_t extended;
    std::int64_t sizeMB;
  } kCases[] = {
      {.name = "MiB units", .size = 0x4000, .extended = 0, .sizeMB = 16384},
      {.name = "KiB units (bit 15)", .size = 0x8400, .extended = 0, .sizeMB = 1},
      {.name = "extended size", .size = 0x7FFF, .extended = 32768, .sizeMB = 32768},
      {.name = "extended size, bit 31 ignored",
       .size = 0x7FFF,
       .extended = 0x80010000,
       .sizeMB = 65536},
      {.name = "below 1 MiB: populated, 0 MB", .size = 0x8200, .extended = 0, .sizeMB = 0},
  };
  // Eight slots for six devices lies between 6 and 24, so the count is not corrected and the check
  // for 8 below holds.
  std::vector<Structure> s = {type16({.devices = 8})};
  std::uint16_t handle = 0x1100;
  for (const auto& c : kCases) {
    s.push_back(type17(
        {.handle = handle++, .size = c.size, .locator = c.name, .extendedSize = c.extended}));
  }
  s.push_back(type17({.handle = handle++, .size = 0, .locator = "empty"}));
  s.push_back(endOfTable());
  MemoryRoot m(s);
  payload::RAMDetails r = collect(m);
  ASSERT_TRUE(r.layout.has_value());
  // The extra one is the empty slot. The modules come in table order, so entry i of the layout
  // belongs to case i.
  ASSERT_EQ(r.layout->size(), std::size(kCases) + 1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ((*r.layout)[i].size_mb, kCases[i].sizeMB);
  }
  // Five are used although the last case reports 0 MB: 0x8200 is 512 KiB, which rounds down to 0.
  // The count therefore cannot be derived from size_mb, only from the raw size word.
  EXPECT_EQ(r.slots_used, static_cast<std::int64_t>(std::size(kCases)));
  EXPECT_EQ(r.slots_total, 8);

  // A board whose every slot is empty has no slot used.
  MemoryRoot unsized(
      {type16({}), type17({.size = 0}), type17({.handle = 0x1101, .size = 0}), endOfTable()});
  payload::RAMDetails u = collect(unsized);
  EXPECT_EQ(u.slots_used, 0);
  EXPECT_EQ(u.slots_total, 4);
}

// Each source can fail without taking the other's figures with it. The three blocks remove the
// tables, then cut one device, then remove meminfo and damage the table.
TEST(CollectRAMInfo, UnreadableSourcesFallBack) {
  {
    MemoryRoot m({});  // no SMBIOS tables at all
    DebugTrace trace;
    payload::RAMDetails r = collect(m);
    std::string out = trace.take();
    EXPECT_EQ(r.total_mb, 16384);
    // With no capacity from SMBIOS the installed total stands in for it.
    EXPECT_EQ(r.max_capacity_mb, 16384);
    EXPECT_EQ(r.slots_total, 0);
    EXPECT_EQ(r.slots_used, 0);
    EXPECT_FALSE(r.ecc);
    EXPECT_FALSE(r.layout.has_value());
    // A search with rfind from position 0 is a prefix test. The text after the prefix is left open
    // because it carries the underlying read error.
    EXPECT_EQ(out.rfind("[DEBUG] Lecture SMBIOS impossible : error reading SMBIOS entry data: ", 0),
              0u)
        << out;
    EXPECT_NE(out.find("[DEBUG] RAM fallback max capacity: SMBIOS=0 => utiliser total=16384MB\n"
                       "[DEBUG] RAM result: max=16384MB slotsTotal=0 slotsUsed=0 layout=0 "
                       "modules\n"),
              std::string::npos)
        << out;
  }
  {
    // A memory device cut inside its speed word: the array's figures stand, no layout.
    MemoryRoot m(
        {type16({.ecc = 6, .devices = 2}), type17({.size = 0x4000, .length = 22}), endOfTable()});
    // The speed word takes bytes 21 and 22, so a length of 22 ends between them. One such device
    // drops the whole list, and slots_used is then 0 although its size word is filled. With no
    // list to compare against, the array's 2 slots stand.
    DebugTrace trace;
    payload::RAMDetails r = collect(m);
    std::string out = trace.take();
    EXPECT_EQ(r.slots_total, 2);
    EXPECT_EQ(r.slots_used, 0);
    EXPECT_TRUE(r.ecc);
    EXPECT_EQ(r.max_capacity_mb, 65536);
    EXPECT_FALSE(r.layout.has_value());
    EXPECT_NE(out.find("[DEBUG] Impossible de lire les modules mémoire SMBIOS : memory device "
                       "0x1100"),
              std::string::npos)
        << out;
  }
  {
    // Damaged table and no /proc/meminfo: everything zero.
    testsupport::TempDir dir;
    Table t = table(fourSlotsTwoModules());
    // The entry point below is still made for the full table, so it announces more bytes than the
    // file holds.
    Bytes damaged(t.bytes.begin(), t.bytes.begin() + 40);
    writeRoot(dir.path(), entryPoint64(t), damaged);
    // A bare TempDir is used because MemoryRoot would write a meminfo. The total is then 0, so the
    // capacity fallback has nothing to offer either.
    payload::RAMDetails r = collectRAMInfo(exec::Context::background(), platform::Root(dir.path()));
    EXPECT_EQ(r.total_mb, 0);
    EXPECT_EQ(r.max_capacity_mb, 0);
    EXPECT_FALSE(r.layout.has_value());
  }
}

// --- dmidecode as the peer: the same bytes, decoded by dmidecode --from-dump ---

// dmidecode prints no speed, manufacturer or part number for an empty slot: those stay unset.
struct PeerDevice {
  std::optional<std::string> locator, size, type, speed, manufacturer, partNumber;
};

// The type 17 blocks of `dmidecode -t 17` text, with the fields compared.
std::vector<PeerDevice> parseDmidecode(const std::string& text) {
  std::vector<PeerDevice> out;
  std::istringstream in(text);
  std::string line;
  // The leading tab and the ": " belong to the match. Without them "Type" would also take the
  // "Type Detail" line, and "Locator" the "Bank Locator" line.
  const std::map<std::string, std::optional<std::string> PeerDevice::*> kKeys = {
      {"\tLocator: ", &PeerDevice::locator},
      {"\tSize: ", &PeerDevice::size},
      {"\tType: ", &PeerDevice::type},
      {"\tSpeed: ", &PeerDevice::speed},
      {"\tManufacturer: ", &PeerDevice::manufacturer},
      {"\tPart Number: ", &PeerDevice::partNumber}};
  while (std::getline(in, line)) {
    if (line == "Memory Device") out.emplace_back();
    // Lines before the first block are dropped here, which also keeps back() from being called on
    // an empty vector.
    if (out.empty()) continue;
    for (const auto& [key, member] : kKeys) {
      if (line.rfind(key, 0) == 0) out.back().*member = line.substr(key.size());
    }
  }
  return out;
}

// dmidecode's size text in MiB: "16 GB", "1024 kB", "No Module Installed".
std::int64_t peerSizeMB(const std::string& size) {
  // Tested before the number is read, since this text has none.
  if (size == "No Module Installed") return 0;
  std::int64_t n = exec::atoi(size);
  // Integer division, so "512 kB" becomes 0, the same rounding down as in the collector. "16 GB"
  // becomes 16 * 1024 = 16384.
  if (size.ends_with(" kB")) return n / 1024;
  if (size.ends_with(" GB")) return n * 1024;
  if (size.ends_with(" TB")) return n * 1024 * 1024;
  // Text with another ending, "MB" included, is returned unscaled.
  return n;
}

TEST(CollectRAMInfo, AgreesWithDmidecodeOnTheSameTables) {
  if (exec::lookPath("dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed";
  std::vector<Structure> sizes = {type16({.devices = 6})};
  // Pairs of size word and extended size: the same size rules as above, and last an empty slot.
  const std::pair<std::uint16_t, std::uint32_t> kSizes[] = {
      {0x4000, 0}, {0x8400, 0}, {0x7FFF, 32768}, {0x7FFF, 0x80010000}, {0x8200, 0}, {0, 0}};
  std::uint16_t handle = 0x1100;
  for (auto [size, extended] : kSizes) {
    sizes.push_back(type17({.handle = handle,
                            .size = size,
                            .locator = "DIMM " + std::to_string(handle - 0x1100),
                            .type = 34,
                            .speed = 4800,
                            .manufacturer = "SK Hynix",
                            .partNumber = "HMCG78AEBUA081N",
                            .extendedSize = extended}));
    ++handle;
  }
  sizes.push_back(endOfTable());
  // Strings in a structure are numbered from 1, so locatorIndex 0 means none and 7 points past the
  // strings that are there. The length 27 ends right after the part number, before the attributes
  // byte, as older layouts do.
  std::vector<Structure> oddStrings = {
      type16({}), type17({.size = 0x2000, .manufacturer = "Crucial", .locatorIndex = 0}),
      type17({.handle = 0x1101, .size = 0x2000, .locatorIndex = 7}),
      type17({.handle = 0x1102,
              .size = 0x1000,
              .type = 24,
              .speed = 1600,
              .manufacturer = "Kingston",
              .length = 27}),
      endOfTable()};
  std::vector<Structure> twoArrays = fourSlotsTwoModules();
  // Inserted before the last element because the end-of-table structure must stay last. The new
  // device names the second array as its own, and the list must still hold the devices of both.
  twoArrays.insert(twoArrays.end() - 1, {type16({.handle = 0x1001, .devices = 1}),
                                         type17({.handle = 0x1104,
                                                 .arrayHandle = 0x1001,
                                                 .size = 0x7FFF,
                                                 .locator = "P1-DIMM",
                                                 .type = 34,
                                                 .speed = 5600,
                                                 .manufacturer = "Micron",
                                                 .partNumber = "MTC40F2046S1RC56BD1",
                                                 .extendedSize = 65536})});
  const struct {
    const char* name;
    std::vector<Structure> structures;
    bool sixtyFour;
  } kTables[] = {
      {.name = "four slots, 32-bit", .structures = fourSlotsTwoModules(), .sixtyFour = false},
      {.name = "four slots, 64-bit", .structures = fourSlotsTwoModules(), .sixtyFour = true},
      {.name = "two arrays", .structures = twoArrays, .sixtyFour = true},
      {.name = "size words", .structures = sizes, .sixtyFour = true},
      {.name = "string numbers and short layout", .structures = oddStrings, .sixtyFour = false},
  };
  for (const auto& c : kTables) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Table t = table(c.structures);
    Bytes ep = c.sixtyFour ? entryPoint64(t) : entryPoint32(t);
    writeRoot(dir.path(), ep, t.bytes);
    // A second entry point for the same table: in a dmidecode dump the table starts at offset 0x20
    // of the file, so the address in it has to be 0x20. The version is spelled out because the
    // address comes after it in the arguments.
    Bytes dumpEp = c.sixtyFour ? entryPoint64(t, 3, 2, 0, 0x20) : entryPoint32(t, 2, 8, 0x20);
    testsupport::writeFile(dir / "dump.bin", text(dumpFile(dumpEp, t.bytes)));

    inventory::SMBIOSMemory ours = inventory::collectSMBIOSMemory(platform::Root(dir.path()));
    auto peer = testsupport::runProcess({"dmidecode", "--from-dump", dir / "dump.bin", "-t", "17"});
    ASSERT_EQ(peer.status, 0) << peer.err;
    std::vector<PeerDevice> theirs = parseDmidecode(peer.out);
    ASSERT_TRUE(ours.layout.has_value());
    // The loop walks both lists by one index, so they must be equally long.
    ASSERT_EQ(ours.layout->size(), theirs.size()) << peer.out;
    for (size_t i = 0; i < theirs.size(); ++i) {
      const PeerDevice& p = theirs[i];
      const payload::MemoryModule& m = (*ours.layout)[i];
      SCOPED_TRACE(m.slot);
      // The three fields are dereferenced below, and a missing one would make that undefined.
      ASSERT_TRUE(p.locator && p.size && p.type);
      EXPECT_EQ(m.slot, *p.locator);
      EXPECT_EQ(m.size_mb, peerSizeMB(*p.size)) << *p.size;
      EXPECT_EQ(m.type, *p.type);
      // dmidecode prints a speed for each populated slot. The size alone cannot tell: the 0x8200
      // device has size_mb 0 but reads "512 kB", so the text is consulted as well.
      EXPECT_EQ(p.speed.has_value(), m.size_mb > 0 || *p.size != "No Module Installed");
      if (p.speed) {
        EXPECT_EQ(m.speed_mhz, exec::atoi(*p.speed)) << *p.speed;
      }
      if (p.manufacturer) {
        EXPECT_EQ(m.manufacturer, *p.manufacturer);
      }
      if (p.partNumber) {
        EXPECT_EQ(m.part_number, *p.partNumber);
      }
    }
    // HasFailure covers the whole test, so after one failed table the output of the later ones is
    // added too.
    if (HasFailure()) ADD_FAILURE() << "dmidecode said:\n" << peer.out;
  }
}

// On this machine: the memory figures are those of /proc/meminfo.
TEST(CollectRAMInfo, LiveFiguresMatchProcMeminfo) {
  std::map<std::string, std::int64_t> kb;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::int64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    // The key is read with its colon, which the substr removes: "MemTotal:" is stored as
    // "MemTotal". Lines without a number after the first word are skipped.
    if (words >> key >> value) kb[key.substr(0, key.size() - 1)] = value;
  }
  // The lookups below use operator[], which would quietly add a 0 for a missing key.
  ASSERT_TRUE(kb.count("MemTotal"));
  payload::RAMDetails r = collectRAMInfo(exec::Context::withTimeout(std::chrono::seconds(10)));
  // The multiplication binds before the shift: kB * 1024 gives bytes, and >> 20 gives MiB, so
  // 16777216 kB becomes 16384. The total is compared exactly, unlike the moving figures.
  EXPECT_EQ(r.total_mb, kb["MemTotal"] * 1024 >> 20);
  // Available and shared memory move while the test runs: allow a few MiB.
  EXPECT_NEAR(r.free_mb, kb["MemAvailable"] * 1024 >> 20, 64);
  EXPECT_NEAR(r.used_mb, (kb["MemTotal"] - kb["MemAvailable"]) * 1024 >> 20, 64);
  EXPECT_NEAR(r.shared_mb, kb["Shmem"] * 1024 >> 20, 64);
  // What a machine with tables reports depends on its board, so the fallback is checked only where
  // there is no entry point.
  if (!platform::Root::system().exists(platform::kSmbiosEntryPoint)) {
    EXPECT_EQ(r.max_capacity_mb, r.total_mb);  // no SMBIOS tables here: the capacity fallback
    EXPECT_FALSE(r.layout.has_value());
  }
}

}  // namespace
