/*
 * Checks how cpuinfo text and the /sys tree become processor descriptions and core counts. The
 * parser tests hand text straight to parseCpuinfo, taken from captures, generated from a table or
 * written as short literals. The clock and count tests go one level higher: they pass a root
 * directory under which proc/cpuinfo and sys/ lie in a temporary folder, so the processors of the
 * machine running the tests do not matter. Each test builds its own input and leaves no state for
 * the next.
 */
#include "platform/cpuinfo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu_roots.h"
#include "support/helpers.h"

namespace {

using cputest::CpuRoot;

// Each row describes the first and the last processor of one capture. The number of flags together
// with the first and last one pins the split: a lost or merged flag in the middle changes the
// number even where both ends still match.
TEST(Cpuinfo, ParsesCaptures) {
  const struct {
    const char* file;
    size_t count;
    const char* vendor;
    const char* model;
    const char* family;
    double mhz;
    size_t flags;
    const char* lastFlag;
    // Below the processor number where cores run two threads: the i7 capture has 12 processors,
    // and the last one sits on core 5.
    const char* coreIdOfLast;
  } kCases[] = {
      {.file = "epyc_kvm_this_machine.txt",
       .count = 15,
       .vendor = "AuthenticAMD",
       .model = "AMD EPYC",
       .family = "25",
       .mhz = 2596.150,
       .flags = 105,
       .lastFlag = "fsrm",
       .coreIdOfLast = "14"},
      {.file = "intel_i7_8700_desktop.txt",
       .count = 12,
       .vendor = "GenuineIntel",
       .model = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
       .family = "6",
       .mhz = 4600,
       .flags = 117,
       .lastFlag = "arch_capabilities",
       .coreIdOfLast = "5"},
      {.file = "amd_ryzen7_5800x.txt",
       .count = 16,
       .vendor = "AuthenticAMD",
       .model = "AMD Ryzen 7 5800X 8-Core Processor",
       .family = "25",
       .mhz = 3592.841,
       .flags = 137,
       .lastFlag = "fsrm",
       .coreIdOfLast = "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto cpus = platform::parseCpuinfo(testsupport::fixture(std::string("cpuinfo/") + c.file));
    // Fatal on a mismatch, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(cpus.size(), c.count);
    const platform::CpuDescription& first = cpus.front();
    EXPECT_EQ(first.processor, 0);
    EXPECT_EQ(first.vendor, c.vendor);
    EXPECT_EQ(first.model, c.model);
    EXPECT_EQ(first.family, c.family);
    // A description stands for one logical processor, so this stays 1 for the six-core i7 as well;
    // it is not the package's core count.
    EXPECT_EQ(first.cores, 1);
    EXPECT_DOUBLE_EQ(first.mhz, c.mhz);
    EXPECT_EQ(first.flags.size(), c.flags);
    EXPECT_EQ(first.flags.front(), "fpu");
    EXPECT_EQ(first.flags.back(), c.lastFlag);
    // Processors are numbered from 0 without gaps in these captures, so the last of 12 is number
    // 11.
    EXPECT_EQ(cpus.back().processor, static_cast<std::int64_t>(c.count - 1));
    EXPECT_EQ(cpus.back().coreId, c.coreIdOfLast);
  }
}

// arm64 descriptions have no "vendor_id", "model name" nor "cpu MHz": the names come from the
// implementer and part codes, the flags from "Features".
TEST(Cpuinfo, ArmCaptures) {
  const struct {
    const char* file;
    size_t count;
    const char* vendor;
    const char* model;
    const char* part;
    size_t flags;
    const char* lastFlag;
  } kCases[] = {
      {.file = "arm64_qemu_cortex_a72_tcg.txt",
       .count = 4,
       .vendor = "ARM",
       .model = "Cortex-A72",
       .part = "0xd08",
       .flags = 9,
       .lastFlag = "cpuid"},
      {.file = "arm64_raspberry_pi4_cortex_a72.txt",
       .count = 4,
       .vendor = "ARM",
       .model = "Cortex-A72",
       .part = "0xd08",
       .flags = 5,
       .lastFlag = "cpuid"},
      {.file = "arm64_ampere_altra_neoverse_n1.txt",
       .count = 4,
       .vendor = "ARM",
       .model = "Neoverse-N1",
       .part = "0xd0c",
       .flags = 17,
       .lastFlag = "ssbs"},
      {.file = "arm64_unknown_codes.txt",
       .count = 2,
       .vendor = "0x7e",
       .model = "0x0e1",
       .part = "0x0e1",
       .flags = 2,
       .lastFlag = "asimd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto cpus = platform::parseCpuinfo(testsupport::fixture(std::string("cpuinfo/") + c.file));
    ASSERT_EQ(cpus.size(), c.count);
    const platform::CpuDescription& first = cpus.front();
    EXPECT_EQ(first.vendor, c.vendor);
    EXPECT_EQ(first.model, c.model);
    EXPECT_EQ(first.part, c.part);
    EXPECT_EQ(first.family, "");
    EXPECT_EQ(first.mhz, 0);
    ASSERT_EQ(first.flags.size(), c.flags);
    EXPECT_EQ(first.flags.front(), "fp");
    EXPECT_EQ(first.flags.back(), c.lastFlag);
  }
  // A 32-bit ARM kernel writes a "model name" of its own: it is kept.
  auto v7 = platform::parseCpuinfo(
      "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nCPU implementer\t: 0x41\n"
      "CPU part\t: 0xd03\n");
  ASSERT_EQ(v7.size(), 1u);
  // Vendor and model are settled separately: the vendor still comes from implementer 0x41, while
  // part 0xd03 does not displace the name the kernel wrote.
  EXPECT_EQ(v7[0].vendor, "ARM");
  EXPECT_EQ(v7[0].model, "ARMv7 Processor rev 4 (v7l)");
}

// Every 64-bit part of the list the table is generated from (lscpu's ARM table), one processor
// block each, written as the arm64 kernel writes them ("0x%02x" implementer, "0x%03x" part):
// each comes out named as the list names it.
TEST(Cpuinfo, ArmPartsNamedAsLscpuNamesThem) {
  struct Row {
    std::string implementer, vendor, part, model;
  };
  std::vector<Row> rows;
  std::string cpuinfo;
  std::istringstream tsv(
      testsupport::readFile(std::string(BENCH_SOURCE_DIR) + "/src/platform/arm_cpu_parts.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    // Has to come before the split, which would end the test on a blank or comment line for lack
    // of fields.
    if (line.empty() || line.starts_with("#")) continue;
    Row row;
    std::istringstream fields(line);
    // The model is the last column, so it is read to the end of the line and not to a tab. The
    // chain stops at the first missing column, and the offending line is printed.
    ASSERT_TRUE(std::getline(fields, row.implementer, '\t') &&
                std::getline(fields, row.vendor, '\t') && std::getline(fields, row.part, '\t') &&
                std::getline(fields, row.model))
        << line;
    // rows.size() is read before the push_back below, which numbers the blocks from 0. The empty
    // line at the end separates one block from the next.
    cpuinfo += fmt::format(
        "processor\t: {}\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm cpuid\n"
        "CPU implementer\t: 0x{:02x}\nCPU architecture: 8\nCPU variant\t: 0x0\n"
        "CPU part\t: 0x{:03x}\nCPU revision\t: 1\n\n",
        rows.size(), std::stoul(row.implementer, nullptr, 16), std::stoul(row.part, nullptr, 16));
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 152u);  // the whole table, not a truncated copy

  auto cpus = platform::parseCpuinfo(cpuinfo);
  // Equal sizes are what allows one index to serve both vectors below.
  ASSERT_EQ(cpus.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].implementer + " " + rows[i].part);
    // Compared as text, leading zeros included: a code like 0x0e1 must not come back as 0xe1.
    EXPECT_EQ(cpus[i].implementer, rows[i].implementer);
    EXPECT_EQ(cpus[i].part, rows[i].part);
    EXPECT_EQ(cpus[i].vendor, rows[i].vendor);
    EXPECT_EQ(cpus[i].model, rows[i].model);
  }
}

// Blanks, tabs and commas all separate, and a run of them counts as one separator: "de ,,  sse"
// gives two flags with no empty one between them. Nothing after the colon gives an empty list, not
// a list with one empty string.
TEST(Cpuinfo, FlagsSplitAtBlanksAndCommas) {
  const struct {
    const char* line;
    std::vector<std::string> flags;
  } kCases[] = {
      {.line = "flags\t\t: fpu vme de", .flags = {"fpu", "vme", "de"}},
      {.line = "flags\t\t: fpu,vme, de ,,  sse", .flags = {"fpu", "vme", "de", "sse"}},
      {.line = "flags\t\t:", .flags = {}},
      {.line = "flags\t\t: \tfpu\t", .flags = {"fpu"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto cpus = platform::parseCpuinfo(std::string("processor\t: 0\n") + c.line + "\n");
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].flags, c.flags);
  }
  // Lines before the first processor line belong to no description.
  EXPECT_TRUE(platform::parseCpuinfo("vendor_id\t: GenuineIntel\n\n").empty());
}

// The cpufreq maximum is in kHz, so 4700000 becomes 4700 MHz. A result above 9999 is divided by
// 1000 again: 12000000 gives 12000 and then 12, while 9999000 lies right on the limit and stays
// 9999. Text that is no number, or a 0, leaves the clock from cpuinfo in place.
TEST(Cpuinfo, ClockReplacedByTheCpufreqMaximum) {
  CpuRoot intel("intel_i7_8700_desktop.txt", "intel_i7_8700_desktop");
  auto cpus = platform::cpuDescriptions(intel.root());
  ASSERT_TRUE(cpus.ok()) << cpus.error();
  ASSERT_EQ(cpus->size(), 12u);
  // The first processor's maximum; the others keep cpuinfo's clocks.
  EXPECT_DOUBLE_EQ(cpus->front().mhz, 4600);
  // Two later processors with very different clocks show that the maximum is not spread over the
  // whole package.
  EXPECT_DOUBLE_EQ((*cpus)[1].mhz, 800.035);
  EXPECT_DOUBLE_EQ((*cpus)[6].mhz, 4600.012);

  const struct {
    const char* maxFreq;
    double mhz;
  } kCases[] = {
      {.maxFreq = "4700000\n", .mhz = 4700},
      {.maxFreq = "12000000", .mhz = 12},  // above 9999 MHz: divided once more
      {.maxFreq = "9999000", .mhz = 9999},
      {.maxFreq = "fast", .mhz = 3592.841},  // unreadable: the description's own clock
      {.maxFreq = "0", .mhz = 3592.841},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxFreq);
    // The empty sysfs name matters: no captured tree is linked in, so the file written next lands
    // in the temporary directory. With a link in place the write would pass through it into the
    // fixtures.
    CpuRoot ryzen("amd_ryzen7_5800x.txt", "");
    testsupport::writeFile(ryzen.dir() / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                           c.maxFreq);
    auto got = platform::cpuDescriptions(ryzen.root());
    ASSERT_TRUE(got.ok());
    EXPECT_DOUBLE_EQ(got->front().mhz, c.mhz);
    EXPECT_DOUBLE_EQ((*got)[1].mhz, 2200);  // only cpu0 has a cpufreq file here
  }

  // Without cpuinfo there is nothing to describe, so the call fails as a whole, and its message
  // has to name the missing file.
  testsupport::TempDir empty;
  auto missing = platform::cpuDescriptions(platform::Root(empty.path()));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/proc/cpuinfo"), std::string::npos);
}

// The logical count is the number of processors, the physical one the number of distinct cores.
// The Intel case gets 6 out of 12 with a topology in sysfs; the Ryzen case has no /sys, so its 8
// must come from the ids in cpuinfo.
TEST(Cpuinfo, CoreAndProcessorCounts) {
  const struct {
    const char* name;
    const char* cpuinfo;
    const char* sysfs;
    std::int64_t physical;
    std::int64_t logical;
  } kCases[] = {
      {.name = "this machine",
       .cpuinfo = "epyc_kvm_this_machine.txt",
       .sysfs = "epyc_kvm_this_machine",
       .physical = 15,
       .logical = 15},
      {.name = "Intel, sysfs topology",
       .cpuinfo = "intel_i7_8700_desktop.txt",
       .sysfs = "intel_i7_8700_desktop",
       .physical = 6,
       .logical = 12},
      {.name = "Ryzen, cpuinfo ids only",
       .cpuinfo = "amd_ryzen7_5800x.txt",
       .sysfs = "",
       .physical = 8,
       .logical = 16},
      // core_id restarts in each cluster: the pairs alone would give 2.
      {.name = "arm64, two clusters of two cores",
       .cpuinfo = "arm64_qemu_cortex_a72_tcg.txt",
       .sysfs = "arm64_qemu_virt",
       .physical = 4,
       .logical = 4},
      // Package -1 on every processor is one package: dropping them would leave no core.
      {.name = "arm64, device tree without package",
       .cpuinfo = "arm64_raspberry_pi4_cortex_a72.txt",
       .sysfs = "arm64_dt_no_package",
       .physical = 4,
       .logical = 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CpuRoot r(c.cpuinfo, c.sysfs);
    // The second argument selects the count: false for physical cores, true for logical
    // processors.
    auto physical = platform::cpuCount(r.root(), false);
    auto logical = platform::cpuCount(r.root(), true);
    ASSERT_TRUE(physical.ok()) << physical.error();
    ASSERT_TRUE(logical.ok()) << logical.error();
    EXPECT_EQ(physical.value(), c.physical);
    EXPECT_EQ(logical.value(), c.logical);
  }

  // An offline processor's topology does not count.
  testsupport::TempDir dir;
  // This cpuinfo carries no core ids, so the physical count can come only from the topology: cores
  // 0, 1 and 2 in package 0, of which the third is then switched off, leaving 2.
  testsupport::writeFile(dir / "proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\n");
  const std::string cpu = dir / "sys/devices/system/cpu/cpu";
  for (int n = 0; n < 3; ++n) {
    testsupport::writeFile(cpu + std::to_string(n) + "/topology/physical_package_id", "0\n");
    testsupport::writeFile(cpu + std::to_string(n) + "/topology/core_id", std::to_string(n));
  }
  // Processors 0 and 1 have no `online` file and still count, so a missing file means online.
  testsupport::writeFile(cpu + "2/online", "0\n");
  EXPECT_EQ(platform::cpuCount(platform::Root(dir.path()), false).value(), 2);
  // A kernel without a cluster level writes -1 for every processor.
  for (int n = 0; n < 2; ++n) {
    // Added to the same tree: with cluster -1 on both, core_id alone still tells the two cores
    // apart, and the count stays 2.
    testsupport::writeFile(cpu + std::to_string(n) + "/topology/cluster_id", "-1\n");
  }
  EXPECT_EQ(platform::cpuCount(platform::Root(dir.path()), false).value(), 2);

  // Neither topology nor ids: the physical count fails; nothing at all: both fail.
  testsupport::TempDir bare;
  // The logical count needs no more than a processor line, so it gives 1 here, although the
  // physical one has nothing to tell cores apart by.
  testsupport::writeFile(bare / "proc/cpuinfo", "processor\t: 0\nvendor_id\t: X\n");
  EXPECT_FALSE(platform::cpuCount(platform::Root(bare.path()), false).ok());
  EXPECT_EQ(platform::cpuCount(platform::Root(bare.path()), true).value(), 1);
  testsupport::TempDir none;
  EXPECT_FALSE(platform::cpuCount(platform::Root(none.path()), true).ok());
  EXPECT_FALSE(platform::cpuCount(platform::Root(none.path()), false).ok());
}

}  // namespace
