/*
 * Checks the decoding of CPUID registers into vendor, cache sizes and core count, first on
 * recorded dumps and then on the processor that runs the tests. dump() turns a fixture into a
 * table source and can leave out chosen leaves, which pushes the decoder onto its fallback paths
 * without needing another capture. The hardware test has no fixed expectations: it builds them
 * from sysfs and skips where CPUID or the sysfs cache directory is missing.
 */
#include "platform/cpuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/root.h"
#include "support/helpers.h"

namespace {

using platform::CpuidInfo;
using platform::TableCpuidSource;

// Leaves are dropped by filtering the dump's text and parsing it again, so every subleaf row of a
// dropped leaf goes with it.
TableCpuidSource dump(const std::string& name, const std::vector<std::uint32_t>& dropLeaves = {}) {
  std::string text = testsupport::fixture("cpuid/" + name);
  auto source = TableCpuidSource::fromDump(text);
  EXPECT_TRUE(source.ok()) << source.error();
  if (dropLeaves.empty()) return source.value();
  // Rebuild without the dropped leaves, as a processor without them would answer.
  std::string kept;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool drop = false;
    for (std::uint32_t leaf : dropLeaves) {
      char prefix[16];
      // Gives the leaf as a row spells it, eight lowercase hex digits and a blank: 0xB becomes
      // "0000000b ". Those nine characters and the terminator fit the buffer.
      std::snprintf(prefix, sizeof prefix, "%08x ", leaf);
      // rfind with position 0 matches only at the start of the line, so a register value equal to
      // the leaf number does not drop a row.
      drop = drop || line.rfind(prefix, 0) == 0;
    }
    if (!drop) kept += line + "\n";
  }
  return TableCpuidSource::fromDump(kept).value();
}

TEST(CpuidReader, DecodesRegisterDumps) {
  const struct {
    const char* name;
    // Built while the table is initialised, so a fixture that does not parse is reported before
    // any case name is on the trace.
    TableCpuidSource source;
    CpuidInfo want;
  } kCases[] = {
      {.name = "AMD EPYC, leaf 0x8000001D",
       .source = dump("amd_epyc_kvm.txt"),
       .want = {.vendor = "AuthenticAMD",
                .l1InstructionBytes = 32768,
                .l1DataBytes = 32768,
                .l2Bytes = 1048576,
                .l3Bytes = 33554432,
                .physicalCores = 15}},
      // Without topology extensions: the legacy leaves, and no threads-per-core leaf.
      {.name = "AMD EPYC, legacy leaves",
       .source = dump("amd_epyc_kvm.txt", {0x80000001, 0x8000001D, 0x8000001E}),
       .want = {.vendor = "AuthenticAMD",
                .l1InstructionBytes = 32768,
                .l1DataBytes = 32768,
                .l2Bytes = 1048576,
                .l3Bytes = 335544320,
                .physicalCores = 15}},
      {.name = "Intel Core i7-8700, leaf 4 and 0xB",
       .source = dump("intel_i7_8700.txt"),
       .want = {.vendor = "GenuineIntel",
                .l1InstructionBytes = 32768,
                .l1DataBytes = 32768,
                .l2Bytes = 262144,
                .l3Bytes = 12582912,
                .physicalCores = 6}},
      // Without leaf 0xB the core count comes from leaf 4 EAX[31:26].
      {.name = "Intel without leaf 0xB",
       .source = dump("intel_i7_8700.txt", {0xB}),
       .want = {.vendor = "GenuineIntel",
                .l1InstructionBytes = 32768,
                .l1DataBytes = 32768,
                .l2Bytes = 262144,
                .l3Bytes = 12582912,
                .physicalCores = 6}},
      // Intel never reads the AMD leaves: no leaf 4, no caches.
      {.name = "Intel without leaf 4",
       .source = dump("intel_i7_8700.txt", {0x4}),
       .want = {.vendor = "GenuineIntel", .physicalCores = 6}},
      {.name = "no CPUID at all", .source = TableCpuidSource({}), .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CpuidInfo got = platform::readCpuidInfo(c.source);
    // Fields a row leaves out keep CpuidInfo's defaults and are compared too. That is how "Intel
    // without leaf 4" proves that no cache size was picked up from elsewhere.
    EXPECT_EQ(got.vendor, c.want.vendor);
    EXPECT_EQ(got.l1InstructionBytes, c.want.l1InstructionBytes);
    EXPECT_EQ(got.l1DataBytes, c.want.l1DataBytes);
    EXPECT_EQ(got.l2Bytes, c.want.l2Bytes);
    EXPECT_EQ(got.l3Bytes, c.want.l3Bytes);
    EXPECT_EQ(got.physicalCores, c.want.physicalCores);
  }
}

TEST(CpuidReader, DumpFormatErrors) {
  auto bad = TableCpuidSource::fromDump("# comment\n00000000 0 1 2 3\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "cpuid dump line 2: expected leaf subleaf eax ebx ecx edx");
  EXPECT_FALSE(TableCpuidSource::fromDump("0000000g 0 1 2 3 4\n").ok());
}

// The processor running the tests: CPUID's caches are those cpu0's sysfs cache entries name.
TEST(CpuidReader, HardwareAgreesWithSysfs) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "CPUID exists on x86 only";
#endif
  const platform::Root& root = platform::Root::system();
  const std::string dir = "/sys/devices/system/cpu/cpu0/cache";
  if (!root.isDirectory(dir)) GTEST_SKIP() << dir << " is missing";
  // A cache that sysfs does not list stays at its default here, and the decoder must then report
  // that default as well.
  CpuidInfo want;
  for (const std::string& entry : root.listDir(dir)) {
    // The directory may hold other entries than the index ones, and those have no level, type or
    // size to read.
    if (entry.rfind("index", 0) != 0) continue;
    auto level = root.readFile(dir + "/" + entry + "/level");
    auto type = root.readFile(dir + "/" + entry + "/type");
    auto size = root.readFile(dir + "/" + entry + "/size");
    ASSERT_TRUE(level.ok() && type.ok() && size.ok());
    // stoll stops at the unit letter, so "32K" gives 32 and then 32768 bytes.
    std::int64_t bytes = std::stoll(size.value()) * 1024;  // sysfs writes "32K"
    // Cuts the newline that ends the sysfs text, without which the comparisons with "Data" and
    // "Instruction" would fail.
    std::string t = type.value().substr(0, type.value().find('\n'));
    int l = std::stoi(level.value());
    if (l == 1 && t == "Data") want.l1DataBytes = bytes;
    if (l == 1 && t == "Instruction") want.l1InstructionBytes = bytes;
    // The type is checked at level 1 only, where data and instruction caches are separate entries.
    if (l == 2) want.l2Bytes = bytes;
    if (l == 3) want.l3Bytes = bytes;
  }
  const CpuidInfo& got = platform::systemCpuidInfo();
  // Comparing addresses, not values, shows that both calls return the same object.
  EXPECT_EQ(&got, &platform::systemCpuidInfo());  // read once
  EXPECT_EQ(got.l1DataBytes, want.l1DataBytes);
  EXPECT_EQ(got.l1InstructionBytes, want.l1InstructionBytes);
  EXPECT_EQ(got.l2Bytes, want.l2Bytes);
  EXPECT_EQ(got.l3Bytes, want.l3Bytes);
  // The cache entries give no core count to compare with, so only a lower bound is checked.
  EXPECT_GE(got.physicalCores, 1);
}

}  // namespace
