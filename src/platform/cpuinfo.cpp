/*
 * Turns the text of /proc/cpuinfo and the per-processor directories of sysfs into processor
 * descriptions and core counts. Files are read through a Root, and the text goes to one parser
 * that does no I/O. Physical cores come from sysfs topology first, with the parsed id pairs as the
 * fallback. Text that does not parse becomes -1 for integers and 0 for MHz instead of an error, so
 * the sign is tested before such a number is used.
 */
#include "platform/cpuinfo.h"

#include <set>
#include <tuple>
#include <utility>

#include "exec/text.h"
#include "exec/values.h"
#include "platform/arm_cpu.h"

namespace platform {
namespace {

// A decimal integer of the whole (trimmed) text, or -1.
std::int64_t parseCount(std::string_view text) {
  return exec::parseInt(exec::trimSpace(text)).value_or(-1);
}

double parseMhz(std::string_view text) {
  return exec::parseReal(exec::trimSpace(text)).value_or(0);
}

// Runs of separators count as one, so no empty flag is stored.
std::vector<std::string> splitFlags(std::string_view text) {
  std::vector<std::string> flags;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
    if (i > start) flags.emplace_back(text.substr(start, i - start));
  }
  return flags;
}

std::string cpuDir(std::int64_t processor) {
  return std::string(kSysCpuDir) + "/cpu" + std::to_string(processor);
}

// Online processors by number from sysfs "cpuN" entries (an "online" file holding 0 means off).
std::vector<std::int64_t> onlineSysfsCpus(const Root& root) {
  std::vector<std::int64_t> cpus;
  for (const std::string& name : root.listDir(kSysCpuDir)) {
    // Names such as "cpufreq" and "cpuidle" pass this test; they drop out below, where their tail
    // does not parse as a number.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    std::int64_t n = parseCount(std::string_view(name).substr(3));
    if (n < 0) continue;
    // A missing "online" file counts as online: processors that cannot be switched off may have
    // none.
    auto online = root.readFile(cpuDir(n) + "/online");
    if (online.ok() && exec::trimSpace(online.value()) == "0") continue;
    cpus.push_back(n);
  }
  return cpus;
}

// Hardware threads of one core share all three ids, so the set folds them: core ids 0, 1, 0, 1 in
// one package count as 2. Gives 0 when no processor has readable ids, which sends cpuCount to its
// fallback.
std::int64_t sysfsPhysicalCores(const Root& root) {
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cores;
  for (std::int64_t n : onlineSysfsCpus(root)) {
    auto pkg = root.readFile(cpuDir(n) + "/topology/physical_package_id");
    auto core = root.readFile(cpuDir(n) + "/topology/core_id");
    if (!pkg.ok() || !core.ok()) continue;
    // Device-tree arm64 and RISC-V kernels may leave the package unset (-1) on every processor:
    // that is one package, not none.
    auto p = exec::parseInt(exec::trimSpace(pkg.value()));
    std::int64_t c = parseCount(core.value());
    // The package stays an optional because parseCount would make unreadable text look like the
    // valid -1.
    if (!p || *p < -1 || c < 0) continue;
    // Missing (older kernels) or -1 (no cluster level): the same for every processor.
    auto cluster = root.readFile(cpuDir(n) + "/topology/cluster_id");
    cores.emplace(*p, cluster.ok() ? parseCount(cluster.value()) : -1, c);
  }
  return static_cast<std::int64_t>(cores.size());
}

}  // namespace

std::vector<CpuDescription> parseCpuinfo(std::string_view text) {
  std::vector<CpuDescription> out;
  for (std::string_view line : exec::splitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = exec::trimSpace(line.substr(0, colon));
    std::string_view value = exec::trimSpace(line.substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
      out.back().processor = parseCount(value);
      continue;
    }
    if (out.empty()) continue;
    CpuDescription& d = out.back();
    if (key == "vendor_id")
      d.vendor = value;
    else if (key == "model name")
      d.model = value;
    else if (key == "cpu family")
      d.family = value;
    else if (key == "physical id")
      d.physicalId = value;
    else if (key == "core id")
      d.coreId = value;
    else if (key == "cpu MHz")
      d.mhz = parseMhz(value);
    else if (key == "flags" || key == "Features")
      d.flags = splitFlags(value);
    else if (key == "CPU implementer")
      d.implementer = value;
    else if (key == "CPU part")
      d.part = value;
  }
  // Runs after the loop because the implementer and part lines follow the "processor" line that
  // opens a description. Names read from the file win over the ones looked up.
  for (CpuDescription& d : out) {
    if (d.vendor.empty()) d.vendor = armImplementerName(d.implementer);
    if (d.model.empty()) d.model = armPartName(d.implementer, d.part);
  }
  return out;
}

exec::Result<std::vector<CpuDescription>> cpuDescriptions(const Root& root) {
  auto text = root.readFileOnce(kProcCpuinfo);
  if (!text.ok()) return exec::Result<std::vector<CpuDescription>>::failure(text.error());
  std::vector<CpuDescription> cpus = parseCpuinfo(text.value());
  // Only the first description's clock is used: one file, whatever the number of processors.
  if (!cpus.empty() && cpus.front().processor >= 0) {
    // The test above rules out -1, an unreadable processor number, which would lead to a directory
    // named "cpu-1".
    CpuDescription& d = cpus.front();
    auto khz = root.readFile(cpuDir(d.processor) + "/cpufreq/cpuinfo_max_freq");
    std::int64_t v = khz.ok() ? parseCount(khz.value()) : 0;
    if (v > 0) {
      double mhz = static_cast<double>(v) / 1000;
      // The value is in kHz, so 3600000 gives 3600 MHz. A result above 9999 is scaled once more:
      // 3600000000 gives 3600000, then 3600.
      if (mhz > 9999) mhz /= 1000;
      d.mhz = mhz;
    }
  }
  return exec::Result<std::vector<CpuDescription>>::success(std::move(cpus));
}

// A failed read of /proc/cpuinfo is an error for the logical count alone; for physical cores the
// list stays empty and sysfs may still answer.
exec::Result<std::int64_t> cpuCount(const Root& root, bool logical) {
  auto text = root.readFileOnce(kProcCpuinfo);
  std::vector<CpuDescription> cpus;
  if (text.ok()) cpus = parseCpuinfo(text.value());
  if (logical) {
    if (!text.ok()) return exec::Result<std::int64_t>::failure(text.error());
    if (cpus.empty()) return exec::Result<std::int64_t>::failure("no processor in /proc/cpuinfo");
    return exec::Result<std::int64_t>::success(static_cast<std::int64_t>(cpus.size()));
  }
  if (std::int64_t n = sysfsPhysicalCores(root); n > 0) {
    return exec::Result<std::int64_t>::success(n);
  }
  std::set<std::pair<std::string, std::string>> pairs;
  for (const CpuDescription& d : cpus) {
    // Core ids can repeat across packages, so the pair is the key: core 0 of package 0 and core 0
    // of package 1 count as two.
    if (!d.physicalId.empty() && !d.coreId.empty()) pairs.emplace(d.physicalId, d.coreId);
  }
  if (pairs.empty()) {
    return exec::Result<std::int64_t>::failure(
        "no core topology in sysfs nor physical/core ids in /proc/cpuinfo");
  }
  return exec::Result<std::int64_t>::success(static_cast<std::int64_t>(pairs.size()));
}

}  // namespace platform
