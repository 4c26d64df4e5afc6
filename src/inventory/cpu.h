#pragma once
// The CPU collector: vendor, model, counts, clocks, caches and flags of the processor, from
// /proc/cpuinfo, lscpu, sysfs, CPUID, cpufreq and dmidecode, each a fallback for the one before.
#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"
#include "platform/cpuid.h"
#include "platform/cpuinfo.h"
#include "platform/root.h"

namespace inventory {

// Processor family text to microarchitecture name.
extern const std::map<std::string, std::string> microarchitectureMap;
// Speed lines of `dmidecode -t 4`, anchored at the very start of a line.
extern const RE2 dmidecodeCurrentSpeedRE;
extern const RE2 dmidecodeMaxSpeedRE;

inline constexpr std::string_view kCpu0CacheDir = "/sys/devices/system/cpu/cpu0/cache";
inline constexpr std::string_view kCpu0MaxFreq =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
inline constexpr std::string_view kCpu0MinFreq =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq";

// Per cache level (1, 2, 3, ...) of cpu0: summed size in KiB, and how many entries added in.
struct CacheSummary {
  std::map<std::int64_t, std::int64_t> Sizes;
  std::map<std::int64_t, std::int64_t> Counts;
};

struct LscpuCaches {
  std::int64_t l1 = 0;
  std::int64_t l2 = 0;
  std::int64_t l3 = 0;
};

struct CPUFreqs {
  double base = 0;  // GHz, two decimals
  double max = 0;
};

// The processor record; never fails: a missing source leaves its fields to the next one or 0.
// Without any /proc/cpuinfo description the record stays all zero and no command runs.
payload::CPUDetails collectCPUInfo(const exec::Context& ctx,
                                   const platform::Root& root = platform::Root::system(),
                                   const platform::CpuidInfo& cpuid = platform::systemCpuidInfo());

// Sizes of cpu0's sysfs cache entries ("index*") summed per level; empty maps when the
// directory cannot be listed. Entries with a missing or bad level or size are skipped.
CacheSummary collectCacheSizes(const platform::Root& root = platform::Root::system());

// Fills the cache fields of `record` that are still 0 from the CPUID sizes, counting L1 per core,
// L2 per summary entry (else per core) and L3 per summary entry (else once). No change when
// CPUID detected no cache.
void applyCpuidCacheInfo(payload::CPUDetails& record, const CacheSummary& summary);
void applyCpuidCacheInfo(payload::CPUDetails& record, const CacheSummary& summary,
                         const platform::CpuidInfo& cpuid);

// L1 (data plus instruction), L2 and L3 in KiB from `lscpu` text; 0 for what is not found.
LscpuCaches parseLscpuCacheSizes(std::string_view output);
// The size in KiB of the "Cache <label>:" line; 0 when there is none or its number is bad.
std::int64_t parseCacheValue(std::string_view output, std::string_view label);

// "Zen" for a Ryzen model or a family in microarchitectureMap, else the family text itself.
std::string detectMicroarchitecture(std::string_view modelName, std::string_view family);

// Base and maximum clocks in GHz (two decimals): dmidecode speeds first, then the description's
// clock and cpu0's cpufreq limits. Missing sources fall back; never fails.
CPUFreqs determineCPUFreqs(const exec::Context& ctx, const platform::CpuDescription& cpu,
                           const platform::Root& root = platform::Root::system());

// The MHz figure captured by the first match of `pattern`; 0 without a match or a number.
double parseDMIDecodeSpeed(std::string_view output, const RE2& pattern);

// A cpufreq file (kHz) as an integer; 0 when unreadable or not an integer.
std::int64_t readFrequencyFromFile(const platform::Root& root, std::string_view path);

// A size text such as "32K" or "1.5 MiB" in KiB; 0 when it cannot be read.
std::int64_t parseCacheSize(std::string_view text);

// The trimmed file content; empty when unreadable.
std::string readStringFromFile(const platform::Root& root, std::string_view path);
// readStringFromFile as a decimal integer; 0 when empty or not an integer.
std::int64_t readIntFromFile(const platform::Root& root, std::string_view path);

}  // namespace inventory
