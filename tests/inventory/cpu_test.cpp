/*
 * Checks how CPU details are put together, from the small text parsers up to whole records built
 * from fixture machines and from the live one. The larger tests feed three inputs: a directory
 * tree passed as platform::Root, scripts that StandInTools puts first on PATH, and a CpuidInfo
 * passed as an argument. PATH and the dry-run flag belong to the whole process, so each test must
 * undo its change before the next one runs. The expected numbers also fix which source wins when
 * several could supply a value.
 */
#include "inventory/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "exec/switches.h"
#include "exec/values.h"
#include "payload/trace_line.h"
#include "platform/cpu_roots.h"
#include "platform/smbios_builder.h"
#include "support/helpers.h"

namespace {

using cputest::CpuRoot;
using namespace inventory;

// Stand-in tools first on PATH for the life of the object.
class StandInTools {
 public:
  // The old PATH is copied before setenv, which may invalidate the pointer getenv returned; an
  // unset PATH counts as empty. The old directories stay behind the new one, so scripts still find
  // cat and touch, and a tool that was not replaced still resolves to the real one.
  StandInTools() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  // Runs before the members are destroyed, so PATH stops naming the directory before its TempDir
  // goes away. Objects whose lives overlap must end in reverse order, or an older PATH is put back
  // too early.
  ~StandInTools() { setenv("PATH", oldPath_.c_str(), 1); }
  void add(const std::string& name, const std::string& body) {
    testsupport::writeScript(dir_ / name, body);
  }
  // A tool that prints a fixture file; one that fails; one that leaves a mark that it ran.
  void prints(const std::string& name, const std::string& fixture) {
    add(name, "cat '" + testsupport::fixturePath(fixture) + "'");
  }
  // The message goes to stderr, so a caller sees a failure with nothing on stdout.
  void fails(const std::string& name) { add(name, "echo 'no such data' >&2; exit 1"); }
  // The script succeeds without output. Its mark lies next to it under the name with ".ran" added,
  // so it cannot overwrite the script.
  void marks(const std::string& name) { add(name, "touch '" + ranMark(name) + "'"); }
  bool ran(const std::string& name) const { return std::ifstream(ranMark(name)).good(); }

 private:
  std::string ranMark(const std::string& name) const { return dir_ / (name + ".ran"); }
  testsupport::TempDir dir_;
  std::string oldPath_;
};

// Each call makes a new context, so one table case does not use up the time limit of the next.
exec::Context ctx() { return exec::Context::withTimeout(std::chrono::seconds(20)); }

// Results are whole KB, and a number without a suffix already counts as KB. Factors are 1024 for
// GB as well as GiB: "1.5M" is 1.5 * 1024 = 1536 and "1GB" is 1024 * 1024 = 1048576. "512B" is
// half a KB and truncates to 0, the same value that unreadable text gives.
TEST(ParseCacheSize, Suffixes) {
  const struct {
    const char* text;
    std::int64_t kb;
  } kCases[] = {
      {.text = "1024", .kb = 1024},     {.text = "32K", .kb = 32},
      {.text = "1.5M", .kb = 1536},     {.text = "2 GiB", .kb = 2097152},
      {.text = "512B", .kb = 0},        {.text = "", .kb = 0},
      {.text = " 48 KiB\n", .kb = 48},  {.text = "30m", .kb = 30720},  // case does not matter
      {.text = "1.25 MiB", .kb = 1280}, {.text = "12288K", .kb = 12288},
      {.text = "1GB", .kb = 1048576},   {.text = "K", .kb = 0},     // nothing left before it
      {.text = "abc", .kb = 0},         {.text = "0.5K", .kb = 0},  // truncated toward zero
      {.text = "1T", .kb = 0},          {.text = "+2K", .kb = 2},
      {.text = "1e400K", .kb = 0},  // not a representable size
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCacheSize(c.text), c.kb);
  }
}

// The line must start with "Cache", then the exact label, then a colon. Units differ from
// parseCacheSize: "512 B" gives 512 here, while "512B" gives 0 there. If a label occurs twice the
// first line wins, so 1 MiB followed by 2 MiB gives 1024.
TEST(ParseCacheValue, LabelledLines) {
  const struct {
    const char* text;
    const char* label;
    std::int64_t kb;
  } kCases[] = {
      {.text = "Cache L1d: 48 KiB", .label = "L1d", .kb = 48},
      {.text = "Cache L1d : 48K", .label = "L1d", .kb = 48},
      {.text = "Cache   L2:\t1.25 MiB", .label = "L2", .kb = 1280},
      {.text = "Cache L3: 2 GiB", .label = "L3", .kb = 2097152},
      {.text = "Cache L3: 2G", .label = "L3", .kb = 2097152},
      {.text = "Cache L3: 512 B", .label = "L3", .kb = 512},  // B: the number unchanged
      {.text = "Cache L2: 2 Mi", .label = "L2", .kb = 2},     // two-letter form: unchanged
      {.text = "Cache L2: 3 TiB", .label = "L2", .kb = 3},    // T units: unchanged
      {.text = "L1d cache: 48 KiB (1 instance)", .label = "L1d", .kb = 0},  // lscpu 2.38 form
      {.text = "  Cache L1d: 48 KiB", .label = "L1d", .kb = 0},             // not at the line start
      {.text = "Cache L1d: 1.2.3 MiB", .label = "L1d", .kb = 0},            // not a number
      {.text = "Cache L1d: 48 KiB", .label = "L1.", .kb = 0},  // the label is literal text
      {.text = "Cache L1d: 48 KiB", .label = "L1", .kb = 0},
      {.text = "Model: x\nCache L2: 1 MiB\nCache L2: 2 MiB\n", .label = "L2", .kb = 1024},
  };
  // A label must match as a whole: "L1" does not find the "L1d" line, and the dot in "L1." does
  // not stand for any character.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCacheValue(c.text, c.label), c.kb);
  }
}

TEST(ParseLscpuCacheSizes, Captures) {
  const struct {
    const char* file;
    LscpuCaches want;
  } kCases[] = {
      {.file = "lscpu/cache_label_lines.txt", .want = {.l1 = 80, .l2 = 1280, .l3 = 30720}},
      {.file = "lscpu/epyc_kvm_this_machine.txt", .want = {.l1 = 0, .l2 = 0, .l3 = 0}},
      // An L1 sum beyond 64 bits is no size, as either half beyond it would not be one.
      {.file = "lscpu/huge_cache_values.txt", .want = {.l1 = 0, .l2 = 1280, .l3 = 30720}},
  };
  // l1 is the sum of the L1d and L1i lines, while l2 and l3 each come from one line. A level that
  // cannot be read is 0 and does not spoil the others, as the huge-value capture shows.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    LscpuCaches got = parseLscpuCacheSizes(testsupport::fixture(c.file));
    EXPECT_EQ(got.l1, c.want.l1);
    EXPECT_EQ(got.l2, c.want.l2);
    EXPECT_EQ(got.l3, c.want.l3);
  }
  EXPECT_EQ(parseLscpuCacheSizes("Cache L1i: 32 KiB\n").l1, 32);  // one half is enough
}

// The pattern passed in selects the line, and the result is its number in MHz. No match and a
// malformed number both give 0, which callers treat as unknown. The match must begin in the first
// column, so lines indented by a blank or a tab do not count.
TEST(DmidecodeSpeed, LinesAnchoredAtTheStart) {
  const struct {
    const char* text;
    double current;
    double max;
  } kCases[] = {
      {.text = "Max Speed: 5000 MHz\nCurrent Speed: 3400 MHz\n", .current = 3400, .max = 5000},
      {.text = "\tMax Speed: 5000 MHz\n\tCurrent Speed: 3400 MHz\n", .current = 0, .max = 0},
      {.text = " Current Speed: 3400 MHz", .current = 0, .max = 0},
      {.text = "Current Speed:3400 MHz", .current = 0, .max = 0},  // needs a blank
      {.text = "Current Speed: Unknown\nMax Speed: 4700.5 MHz", .current = 0, .max = 4700.5},
      {.text = "Current Speed: 1.2.3 MHz", .current = 0, .max = 0},
      {.text = "Current Speed: 2100 MHz\nCurrent Speed: 3900 MHz\nMax Speed: 3900 MHz\n"
               "Max Speed: 4000 MHz\n",
       .current = 2100,
       .max = 3900},  // two sockets: the first section wins
      {.text = "DRY RUN OUTPUT", .current = 0, .max = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDMIDecodeSpeed(c.text, dmidecodeCurrentSpeedRE), c.current);
    EXPECT_EQ(parseDMIDecodeSpeed(c.text, dmidecodeMaxSpeedRE), c.max);
  }
  // This dump yields no speed through either pattern. Later tests rely on that when they need a
  // dmidecode that succeeds but contributes nothing.
  std::string real = testsupport::fixture("dmidecode/type4_i7_12700k_from_dump.txt");
  EXPECT_EQ(parseDMIDecodeSpeed(real, dmidecodeCurrentSpeedRE), 0);
  EXPECT_EQ(parseDMIDecodeSpeed(real, dmidecodeMaxSpeedRE), 0);
  // The frequency and collection tests below expect these two numbers again as 3.4 and 5.0 GHz;
  // changing the fixture changes them too.
  std::string flush = testsupport::fixture("dmidecode/type4_flush_left_speeds.txt");
  EXPECT_EQ(parseDMIDecodeSpeed(flush, dmidecodeCurrentSpeedRE), 3400);
  EXPECT_EQ(parseDMIDecodeSpeed(flush, dmidecodeMaxSpeedRE), 5000);
}

TEST(ApplyCpuidCacheInfo, FillsOnlyWhatIsStillZero) {
  // CPUID sizes are bytes for one cache, while the record holds KB for the whole processor. For 8
  // cores, L1 is (32 + 48) * 8 = 640 and L2 is 1280 * 8 = 10240. L3 is counted once, giving 30720.
  const platform::CpuidInfo kSpecCpu{.vendor = "GenuineIntel",
                                     .l1InstructionBytes = 32 * 1024,
                                     .l1DataBytes = 48 * 1024,
                                     .l2Bytes = 1280 * 1024,
                                     .l3Bytes = 30 * 1024 * 1024,
                                     .physicalCores = 4};
  struct Caches {
    // In KB; 0 means that no earlier source supplied the level, and only such levels may be
    // filled.
    std::int64_t l1 = 0, l2 = 0, l3 = 0;
  };
  const struct {
    const char* name;
    platform::CpuidInfo cpuid;
    std::int64_t cores;
    Caches before;
    // Maps a cache level to its number of instances, which replaces the usual multiplier. With {2,
    // 2} and {3, 2}, L2 is 1280 * 2 = 2560 and L3 is 30720 * 2 = 61440; L1 has no entry and still
    // goes by cores.
    std::map<std::int64_t, std::int64_t> counts;
    Caches want;
  } kCases[] = {
      {.name = "8 cores, empty summary",
       .cpuid = kSpecCpu,
       .cores = 8,
       .before = {},
       .counts = {},
       .want = {.l1 = 640, .l2 = 10240, .l3 = 30720}},
      {.name = "nothing detected", .cpuid = {}, .cores = 8, .before = {}, .counts = {}, .want = {}},
      {.name = "no cores: CPUID's count",
       .cpuid = kSpecCpu,
       .cores = 0,
       .before = {},
       .counts = {},
       .want = {.l1 = 320, .l2 = 5120, .l3 = 30720}},
      {.name = "no cores anywhere: one",
       .cpuid = {.l1InstructionBytes = 32768,
                 .l1DataBytes = 32768,
                 .l2Bytes = 524288,
                 .l3Bytes = -1,
                 .physicalCores = 0},
       .cores = 0,
       .before = {},
       .counts = {},
       .want = {.l1 = 64, .l2 = 512, .l3 = 0}},
      {.name = "earlier sources kept",
       .cpuid = kSpecCpu,
       .cores = 8,
       .before = {.l1 = 96, .l2 = 0, .l3 = 16384},
       .counts = {},
       .want = {.l1 = 96, .l2 = 10240, .l3 = 16384}},
      {.name = "summary counts as instances",
       .cpuid = kSpecCpu,
       .cores = 8,
       .before = {},
       .counts = {{2, 2}, {3, 2}},
       .want = {.l1 = 640, .l2 = 2560, .l3 = 61440}},
      {.name = "only an instruction cache",
       .cpuid = {.l1InstructionBytes = 65536, .l1DataBytes = -1, .l2Bytes = -1, .l3Bytes = -1},
       .cores = 2,
       .before = {},
       .counts = {},
       .want = {.l1 = 128, .l2 = 0, .l3 = 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    payload::CPUDetails rec;
    rec.cores = c.cores;
    rec.cache_l1_kb = c.before.l1;
    rec.cache_l2_kb = c.before.l2;
    rec.cache_l3_kb = c.before.l3;
    // Sizes stays empty because these cases vary only the counts. A size of -1 in the CPUID data
    // adds nothing: the instruction-only case gives 64 * 2 = 128 rather than a sum lowered by the
    // missing half.
    applyCpuidCacheInfo(rec, CacheSummary{.Sizes = {}, .Counts = c.counts}, c.cpuid);
    EXPECT_EQ(rec.cache_l1_kb, c.want.l1);
    EXPECT_EQ(rec.cache_l2_kb, c.want.l2);
    EXPECT_EQ(rec.cache_l3_kb, c.want.l3);
    // The core count borrowed from CPUID, or the final fallback of one, serves only the
    // multiplication and must not be written into the record.
    EXPECT_EQ(rec.cores, c.cores);
  }
}

// Ryzen in the model gives "Zen" in either letter case, even beside family "6". EPYC alone is not
// enough: family 25 gives "Zen", but 23 is returned as it is. Without a match the family text is
// the result, so an empty family gives an empty string.
TEST(DetectMicroarchitecture, ModelThenFamily) {
  const struct {
    const char* model;
    const char* family;
    const char* want;
  } kCases[] = {
      {.model = "AMD RYZEN 9 7950X", .family = "6", .want = "Zen"},
      {.model = "AMD Ryzen 7 5800X 8-Core Processor", .family = "", .want = "Zen"},
      {.model = "AMD EPYC", .family = "25", .want = "Zen"},
      {.model = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", .family = "6", .want = "6"},
      {.model = "AMD EPYC 7742", .family = "23", .want = "23"},
      {.model = "Intel(R) Xeon(R)", .family = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(detectMicroarchitecture(c.model, c.family), c.want);
  }
}

// For the base clock, dmidecode's current speed comes first, then the description's clock, then
// the cpufreq minimum. SMBIOS supplies only a value the other sources leave at 0. Inputs are MHz
// or kHz and results are GHz rounded to two decimals, so 2596.15 MHz becomes 2.6.
TEST(DetermineCPUFreqs, Fallbacks) {
  const struct {
    const char* name;
    double mhz;
    const char* maxKHz;  // nullptr: no file
    const char* minKHz;
    const char* dmidecode;  // fixture printed by the stand-in; nullptr: it fails
    double base;
    double max;
    // The default lets a row without SMBIOS data leave this field out.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> smbios{};  // type 4 max, current MHz
  } kCases[] = {
      {.name = "description clock only",
       .mhz = 3600,
       .maxKHz = nullptr,
       .minKHz = nullptr,
       .dmidecode = nullptr,
       .base = 3.6,
       .max = 3.6},
      {.name = "no clock: cpufreq minimum",
       .mhz = 0,
       .maxKHz = "4700000",
       .minKHz = "800000",
       .dmidecode = nullptr,
       .base = 0.8,
       .max = 4.7},
      // The description's clock is itself the cpufreq maximum.
      {.name = "cpufreq",
       .mhz = 4700,
       .maxKHz = "4700000\n",
       .minKHz = "800000",
       .dmidecode = "dmidecode/type4_i7_12700k_from_dump.txt",
       .base = 4.7,
       .max = 4.7},
      {.name = "dmidecode speeds win",
       .mhz = 4700,
       .maxKHz = "4700000",
       .minKHz = "800000",
       .dmidecode = "dmidecode/type4_flush_left_speeds.txt",
       .base = 3.4,
       .max = 5.0},
      {.name = "rounded",
       .mhz = 4449.999,
       .maxKHz = "4449999",
       .minKHz = nullptr,
       .dmidecode = nullptr,
       .base = 4.45,
       .max = 4.45},
      {.name = "malformed cpufreq",
       .mhz = 2596.15,
       .maxKHz = "4.7 GHz",
       .minKHz = "-",
       .dmidecode = nullptr,
       .base = 2.6,
       .max = 2.6},
      // ARM: no clock in the description, no cpufreq; the firmware's processor structure.
      {.name = "SMBIOS processor clocks",
       .mhz = 0,
       .maxKHz = nullptr,
       .minKHz = nullptr,
       .dmidecode = "dmidecode/type4_i7_12700k_from_dump.txt",
       .base = 2.0,
       .max = 2.6,
       .smbios = std::pair<std::uint16_t, std::uint16_t>{2600, 2000}},
      {.name = "SMBIOS fills only what cpufreq leaves at 0",
       .mhz = 0,
       .maxKHz = "3000000",
       .minKHz = nullptr,
       .dmidecode = nullptr,
       .base = 2.0,
       .max = 3.0,
       .smbios = std::pair<std::uint16_t, std::uint16_t>{2600, 2000}},
      {.name = "a description clock keeps SMBIOS out",
       .mhz = 3600,
       .maxKHz = nullptr,
       .minKHz = nullptr,
       .dmidecode = nullptr,
       .base = 3.6,
       .max = 3.6,
       .smbios = std::pair<std::uint16_t, std::uint16_t>{2600, 2000}},
      {.name = "dmidecode lines still win over SMBIOS",
       .mhz = 0,
       .maxKHz = nullptr,
       .minKHz = nullptr,
       .dmidecode = "dmidecode/type4_flush_left_speeds.txt",
       .base = 3.4,
       .max = 5.0,
       .smbios = std::pair<std::uint16_t, std::uint16_t>{2600, 2000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const std::string freq = root / "sys/devices/system/cpu/cpu0/cpufreq/";
    // A null pointer creates no file at all, which is a different case from a file whose text is
    // not a number.
    if (c.maxKHz) testsupport::writeFile(freq + "cpuinfo_max_freq", c.maxKHz);
    if (c.minKHz) testsupport::writeFile(freq + "cpuinfo_min_freq", c.minKHz);
    if (c.smbios) {
      // The tables go into the same root as the cpufreq files, so one platform::Root offers both
      // sources. The entry point is built from the finished table, so the table has to exist
      // first.
      smbiostest::Table t = smbiostest::table(
          {smbiostest::type4(c.smbios->first, c.smbios->second), smbiostest::endOfTable()});
      smbiostest::writeRoot(root.path(), smbiostest::entryPoint64(t), t.bytes);
    }
    StandInTools tools;
    // dmidecode is replaced in every case, even when it should give nothing. Otherwise the search
    // would go on to the host's own tool, and the result would depend on the machine.
    if (c.dmidecode)
      tools.prints("dmidecode", c.dmidecode);
    else
      tools.fails("dmidecode");
    platform::CpuDescription cpu;
    // The other fields keep their defaults, so the clock is the only thing the description
    // contributes.
    cpu.mhz = c.mhz;
    CPUFreqs got = determineCPUFreqs(ctx(), cpu, platform::Root(root.path()));
    // Doubles are compared exactly here. That works because the function rounds its results, so
    // 4449.999 MHz arrives as the same value as the literal 4.45.
    EXPECT_EQ(got.base, c.base);
    EXPECT_EQ(got.max, c.max);
  }
}

TEST(CollectCPUInfo, FixtureMachines) {
  // Default values stand for a machine where CPUID reports nothing, so they fill no cache level.
  const platform::CpuidInfo kNoCpuid{};
  // With the 8 cores of the Ryzen description this gives L1 (32 + 32) * 8 = 512, L2 512 * 8 = 4096
  // and L3 33554432 / 1024 = 32768, the figures of the "CPUID caches" row.
  const platform::CpuidInfo kRyzenCpuid{.vendor = "AuthenticAMD",
                                        .l1InstructionBytes = 32768,
                                        .l1DataBytes = 32768,
                                        .l2Bytes = 524288,
                                        .l3Bytes = 33554432,
                                        .physicalCores = 8};
  // Caches are in KB and clocks in GHz, as in the record. flags holds just the number of flags,
  // not their names.
  struct Want {
    std::string vendor, model;
    std::int64_t cores = 0, threads = 0, l1 = 0, l2 = 0, l3 = 0;
    double base = 0, max = 0;
    std::string microarchitecture;
    size_t flags = 0;
  };
  // Cache figures are not on one scale: those from sysfs are the sums of cpu0's own caches, while
  // CPUID sizes are multiplied by cores. The Intel row is given Ryzen CPUID data on purpose: an L3
  // of 32768 instead of 12288 would show that CPUID had overridden sysfs.
  const struct {
    const char* name;
    const char* cpuinfo;
    const char* sysfs;
    const char* lscpu;      // fixture printed by the stand-in; nullptr: it fails
    const char* dmidecode;  // likewise
    platform::CpuidInfo cpuid;
    Want want;
  } kCases[] = {
      {.name = "Intel desktop: sysfs caches and cpufreq",
       .cpuinfo = "intel_i7_8700_desktop.txt",
       .sysfs = "intel_i7_8700_desktop",
       .lscpu = nullptr,
       .dmidecode = "dmidecode/type4_i7_12700k_from_dump.txt",
       .cpuid = kRyzenCpuid,  // never consulted: sysfs filled every level
       .want = {.vendor = "GenuineIntel",
                .model = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
                .cores = 6,
                .threads = 12,
                .l1 = 64,
                .l2 = 256,
                .l3 = 12288,
                .base = 4.6,
                .max = 4.6,
                .microarchitecture = "6",
                .flags = 117}},
      {.name = "Ryzen: lscpu caches, dmidecode speeds",
       .cpuinfo = "amd_ryzen7_5800x.txt",
       .sysfs = "",
       .lscpu = "lscpu/cache_label_lines.txt",
       .dmidecode = "dmidecode/type4_flush_left_speeds.txt",
       .cpuid = kRyzenCpuid,
       .want = {.vendor = "AuthenticAMD",
                .model = "AMD Ryzen 7 5800X 8-Core Processor",
                .cores = 8,
                .threads = 16,
                .l1 = 80,
                .l2 = 1280,
                .l3 = 30720,
                .base = 3.4,
                .max = 5.0,
                .microarchitecture = "Zen",
                .flags = 137}},
      {.name = "Ryzen: CPUID caches",
       .cpuinfo = "amd_ryzen7_5800x.txt",
       .sysfs = "",
       .lscpu = "lscpu/epyc_kvm_this_machine.txt",
       .dmidecode = nullptr,
       .cpuid = kRyzenCpuid,
       .want = {.vendor = "AuthenticAMD",
                .model = "AMD Ryzen 7 5800X 8-Core Processor",
                .cores = 8,
                .threads = 16,
                .l1 = 512,
                .l2 = 4096,
                .l3 = 32768,
                .base = 3.59,
                .max = 3.59,
                .microarchitecture = "Zen",
                .flags = 137}},
      // No vendor_id, model name, cpu MHz nor CPUID; cores numbered per cluster.
      {.name = "arm64, two clusters",
       .cpuinfo = "arm64_raspberry_pi4_cortex_a72.txt",
       .sysfs = "arm64_two_clusters",
       .lscpu = nullptr,
       .dmidecode = nullptr,
       .cpuid = kNoCpuid,
       .want = {.vendor = "ARM",
                .model = "Cortex-A72",
                .cores = 4,
                .threads = 4,
                .l1 = 80,
                .l2 = 1024,
                .l3 = 0,
                .base = 0,
                .max = 0,
                .microarchitecture = "Cortex-A72",
                .flags = 5}},
      // The emulated arm64 machine: cache levels without sizes, clocks from SMBIOS only.
      {.name = "arm64 emulated machine",
       .cpuinfo = "arm64_qemu_cortex_a72_tcg.txt",
       .sysfs = "arm64_qemu_virt",
       .lscpu = nullptr,
       .dmidecode = nullptr,
       .cpuid = kNoCpuid,
       .want = {.vendor = "ARM",
                .model = "Cortex-A72",
                .cores = 4,
                .threads = 4,
                .l1 = 0,
                .l2 = 0,
                .l3 = 0,
                .base = 2.0,
                .max = 2.6,
                .microarchitecture = "Cortex-A72",
                .flags = 9}},
      {.name = "this machine's captures",
       .cpuinfo = "epyc_kvm_this_machine.txt",
       .sysfs = "epyc_kvm_this_machine",
       .lscpu = "lscpu/epyc_kvm_this_machine.txt",
       .dmidecode = nullptr,
       .cpuid = kNoCpuid,
       .want = {.vendor = "AuthenticAMD",
                .model = "AMD EPYC",
                .cores = 15,
                .threads = 15,
                .l1 = 64,
                .l2 = 1024,
                .l3 = 32768,
                .base = 2.6,
                .max = 2.6,
                .microarchitecture = "Zen",
                .flags = 105}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CpuRoot root(c.cpuinfo, c.sysfs);
    // Created anew for each row, so a script from the previous row cannot answer in this one.
    StandInTools tools;
    // Both tools are replaced in every row, by a fixture or by a failure, so the host's own lscpu
    // and dmidecode cannot add figures.
    if (c.lscpu)
      tools.prints("lscpu", c.lscpu);
    else
      tools.fails("lscpu");
    if (c.dmidecode)
      tools.prints("dmidecode", c.dmidecode);
    else
      tools.fails("dmidecode");
    payload::CPUDetails r = collectCPUInfo(ctx(), root.root(), c.cpuid);
    EXPECT_EQ(r.vendor, c.want.vendor);
    EXPECT_EQ(r.model, c.want.model);
    EXPECT_EQ(r.cores, c.want.cores);
    EXPECT_EQ(r.threads, c.want.threads);
    EXPECT_EQ(r.cache_l1_kb, c.want.l1);
    EXPECT_EQ(r.cache_l2_kb, c.want.l2);
    EXPECT_EQ(r.cache_l3_kb, c.want.l3);
    EXPECT_EQ(r.base_freq_ghz, c.want.base);
    EXPECT_EQ(r.max_freq_ghz, c.want.max);
    EXPECT_EQ(r.microarchitecture, c.want.microarchitecture);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(r.flags.has_value());
    EXPECT_EQ(r.flags->size(), c.want.flags);
    // None of these sources yields a power figure, so the field stays unset rather than 0.
    EXPECT_FALSE(r.tdp_w.has_value());
  }
}

TEST(CollectCPUInfo, MissingSources) {
  {
    // No processor description: all zero, and no command runs.
    testsupport::TempDir empty;
    StandInTools tools;
    // A marking tool prints nothing, so the record alone would not show that it had run; the mark
    // does.
    tools.marks("lscpu");
    tools.marks("dmidecode");
    payload::CPUDetails r = collectCPUInfo(ctx(), platform::Root(empty.path()), {});
    // The traces compare the whole record with a default one, so a stray value in a field not
    // named here is caught too.
    EXPECT_EQ(payload::trace(r), payload::trace(payload::CPUDetails{}));
    // Without a description the flags are unset, not an empty list.
    EXPECT_FALSE(r.flags.has_value());
    EXPECT_FALSE(tools.ran("lscpu"));
    EXPECT_FALSE(tools.ran("dmidecode"));
  }
  {
    // Descriptions without ids and no sysfs: the physical count fails, each description is
    // one core.
    testsupport::TempDir dir;
    // The blank line separates two processor blocks. They carry no model name, family or core ids,
    // so only the vendor, the clock and the number of blocks can be used.
    testsupport::writeFile(dir / "proc/cpuinfo",
                           "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2400.000\n\n"
                           "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2400.000\n");
    StandInTools tools;
    tools.fails("lscpu");
    tools.fails("dmidecode");
    payload::CPUDetails r = collectCPUInfo(ctx(), platform::Root(dir.path()), {});
    // Threads count the two blocks while cores is 1. The clock of 2400 MHz gives 2.4 GHz, and with
    // neither model nor family the microarchitecture is empty.
    EXPECT_EQ(r.cores, 1);
    EXPECT_EQ(r.threads, 2);
    EXPECT_EQ(r.base_freq_ghz, 2.4);
    EXPECT_EQ(r.microarchitecture, "");
    EXPECT_EQ(r.cache_l1_kb, 0);
  }
  {
    // Dry run: both tools "answer" the runner's fixed text, which no pattern matches.
    CpuRoot root("intel_i7_8700_desktop.txt", "intel_i7_8700_desktop");
    exec::dryRun = true;
    payload::CPUDetails r = collectCPUInfo(ctx(), root.root(), {});
    exec::dryRun = false;
    // A dry run replaces commands but not file reads, so the sysfs cache and cpufreq values still
    // arrive.
    EXPECT_EQ(r.cache_l3_kb, 12288);
    EXPECT_EQ(r.max_freq_ghz, 4.6);
  }
}

// lscpu's own text as the peer for counts.
std::map<std::string, std::string> lscpuFields() {
  // Returns lscpu's labels and values, both trimmed. If lscpu prints nothing the map is empty, and
  // the comparisons based on it are skipped.
  auto out = testsupport::runProcess({"lscpu"});
  std::map<std::string, std::string> fields;
  std::istringstream in(out.out);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first colon, so a value that contains colons stays whole. Lines without one
    // are dropped, and a repeated label keeps its last value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields[std::string(exec::trimSpace(line.substr(0, colon)))] =
        std::string(exec::trimSpace(line.substr(colon + 1)));
  }
  return fields;
}

// On this machine: the figures of /proc/cpuinfo, lscpu's counts, cpu0's sysfs cache sums.
TEST(CollectCPUInfo, LiveMachineAgreesWithItsPeers) {
  const platform::Root& sys = platform::Root::system();
  if (!sys.exists("/proc/cpuinfo")) GTEST_SKIP() << "no /proc/cpuinfo";
  auto cpus = platform::parseCpuinfo(sys.readFile("/proc/cpuinfo").value());
  // cpus[0] is read below, so an empty list has to end the test here.
  ASSERT_FALSE(cpus.empty());
  payload::CPUDetails r = collectCPUInfo(ctx());

  EXPECT_EQ(r.vendor, cpus[0].vendor);
  EXPECT_EQ(r.model, cpus[0].model);
  ASSERT_TRUE(r.flags.has_value());
  EXPECT_EQ(*r.flags, cpus[0].flags);

  auto lscpu = lscpuFields();
  // The labels are checked with count first, because operator[] would insert an empty value for a
  // missing one and the test would then expect 0 cores. The product covers all sockets: 8 cores on
  // each of 2 sockets means 16.
  if (lscpu.count("Core(s) per socket") && lscpu.count("Socket(s)")) {
    EXPECT_EQ(r.cores, exec::atoi(lscpu["Core(s) per socket"]) * exec::atoi(lscpu["Socket(s)"]));
  }
  if (lscpu.count("CPU(s)")) {
    EXPECT_EQ(r.threads, exec::atoi(lscpu["CPU(s)"]));
  }

  // This lscpu prints "L1d cache:" lines, which the collector does not read; the sizes are
  // then the sums of cpu0's cache directory.
  if (parseLscpuCacheSizes(testsupport::runProcess({"lscpu"}).out).l1 == 0) {
    // Adds up KB by cache level. Level 1 usually has separate data and instruction entries, so 32K
    // and 32K make 64, matching the record's single L1 figure.
    std::map<std::int64_t, std::int64_t> sums;
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache";
    for (const std::string& e : sys.listDir(dir)) {
      // True for names that do not begin with "index"; the directory can hold other entries
      // without level and size files.
      if (e.rfind("index", 0) != 0) continue;
      std::int64_t level = std::stoll(sys.readFile(dir + "/" + e + "/level").value());
      std::string size = sys.readFile(dir + "/" + e + "/size").value();
      // stoll stops at the first character that is not a digit, so a size in another unit would be
      // added as if it were KB. This check stops the test before that can happen.
      ASSERT_EQ(size.substr(size.find_first_not_of("0123456789")), "K\n");
      sums[level] += std::stoll(size);
    }
    // With no cache entries there is nothing to compare, and the record may have its sizes from
    // CPUID instead.
    if (!sums.empty()) {
      EXPECT_EQ(r.cache_l1_kb, sums[1]);
      EXPECT_EQ(r.cache_l2_kb, sums[2]);
      // A level without an entry reads as 0 from the map, which is also the record's value for an
      // unknown cache.
      EXPECT_EQ(r.cache_l3_kb, sums[3]);
    }
  }
  // The clocks differ from machine to machine, so the test asks only that some source supplied
  // them.
  EXPECT_GT(r.max_freq_ghz, 0);
  EXPECT_GT(r.base_freq_ghz, 0);
}

}  // namespace
