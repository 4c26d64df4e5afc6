#pragma once
// Host information about processors: one description per logical processor from /proc/cpuinfo,
// and the physical core and logical processor counts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/result.h"
#include "platform/root.h"

namespace platform {

inline constexpr std::string_view kProcCpuinfo = "/proc/cpuinfo";
inline constexpr std::string_view kSysCpuDir = "/sys/devices/system/cpu";

struct CpuDescription {
  std::int64_t processor = 0;  // the kernel's processor number
  std::string vendor;          // "vendor_id", else the name of "CPU implementer" (ARM)
  std::string model;           // "model name", else the name of "CPU part" (ARM)
  std::string family;          // "cpu family", a decimal number as text
  std::string physicalId;      // "physical id", empty when absent
  std::string coreId;          // "core id", empty when absent
  std::int64_t cores = 1;      // each description stands for one core of its own
  double mhz = 0;              // "cpu MHz", or the cpufreq maximum when readable
  // "flags", or "Features" on ARM
  std::vector<std::string> flags;
  // ARM's "CPU implementer" and "CPU part", as written ("0x41", "0xd08")
  std::string implementer;
  std::string part;
};

// Splits /proc/cpuinfo text into descriptions, one per "processor" line, in file order. Lines
// before the first "processor" line are ignored; unreadable numbers stay 0. ARM descriptions get
// their vendor and model from the implementer and part codes. Never fails.
std::vector<CpuDescription> parseCpuinfo(std::string_view text);

// Descriptions of /proc/cpuinfo under `root` (read once per root), the first one's clock replaced
// by its processor's cpufreq/cpuinfo_max_freq (kHz) when that file holds a positive integer; the
// others keep cpuinfo's "cpu MHz". Fails when /proc/cpuinfo cannot be read.
exec::Result<std::vector<CpuDescription>> cpuDescriptions(const Root& root);

// logical: the number of processors /proc/cpuinfo describes. Otherwise the number of distinct
// (physical_package_id, cluster_id, core_id) triples of the online processors' sysfs topology
// (ARM numbers cores per cluster; without cluster_id the pair counts; a package of -1 is one
// package), falling back to cpuinfo's "physical id"/"core id" pairs. Fails when no source gives
// a count.
exec::Result<std::int64_t> cpuCount(const Root& root, bool logical);

}  // namespace platform
