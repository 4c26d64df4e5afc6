#include "inventory/cpu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "exec/runner.h"
#include "exec/values.h"
#include "platform/arm_cpu.h"
#include "platform/smbios_processor.h"

namespace inventory {

const std::map<std::string, std::string> microarchitectureMap = {{"25", "Zen"}};
const RE2 dmidecodeCurrentSpeedRE(R"((?m)^Current Speed:\s+([\d\.]+)\s+MHz)");
const RE2 dmidecodeMaxSpeedRE(R"((?m)^Max Speed:\s+([\d\.]+)\s+MHz)");

namespace {

struct SuffixRow {
  std::string_view suffix;
  std::int64_t multiplier;
};

// Longer suffixes first within each multiplier: the first suffix the text ends with wins.
constexpr SuffixRow kCacheSuffixes[] = {
    {.suffix = "KIB", .multiplier = 1},       {.suffix = "KB", .multiplier = 1},
    {.suffix = "K", .multiplier = 1},         {.suffix = "MIB", .multiplier = 1024},
    {.suffix = "MB", .multiplier = 1024},     {.suffix = "M", .multiplier = 1024},
    {.suffix = "GIB", .multiplier = 1048576}, {.suffix = "GB", .multiplier = 1048576},
    {.suffix = "G", .multiplier = 1048576},
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// number * multiplier truncated toward zero; 0 when the product is not a representable integer.
std::int64_t truncatedProduct(double number, double multiplier) {
  double v = number * multiplier;
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string readStringFromFile(const platform::Root& root, std::string_view path) {
  auto text = root.readFile(path);
  return text.ok() ? std::string(exec::trimSpace(text.value())) : std::string();
}

std::int64_t readIntFromFile(const platform::Root& root, std::string_view path) {
  return exec::parseInt(readStringFromFile(root, path)).value_or(0);
}

std::int64_t readFrequencyFromFile(const platform::Root& root, std::string_view path) {
  return readIntFromFile(root, path);
}

std::int64_t parseCacheSize(std::string_view text) {
  text = exec::trimSpace(text);
  if (text.empty()) return 0;
  std::string up = upper(text);
  std::int64_t multiplier = 1;
  for (const SuffixRow& row : kCacheSuffixes) {
    if (up.ends_with(row.suffix)) {
      text = exec::trimSpace(text.substr(0, text.size() - row.suffix.size()));
      multiplier = row.multiplier;
      break;
    }
  }
  if (text.empty()) return 0;
  auto number = exec::parseReal(text);
  return number ? truncatedProduct(*number, static_cast<double>(multiplier)) : 0;
}

std::int64_t parseCacheValue(std::string_view output, std::string_view label) {
  RE2 pattern(fmt::format(R"((?m)^Cache\s+{}\s*:\s*([\d\.]+)\s*([KMGT]iB?|B|K|M|G))",
                          RE2::QuoteMeta(re2::StringPiece(label.data(), label.size()))));
  std::string numberText, unit;
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), pattern, &numberText,
                         &unit)) {
    return 0;
  }
  auto number = exec::parseReal(numberText);
  if (!number) return 0;
  unit = upper(unit);
  if (unit == "K" || unit == "KB" || unit == "KIB") return truncatedProduct(*number, 1);
  if (unit == "M" || unit == "MB" || unit == "MIB") return truncatedProduct(*number, 1024);
  if (unit == "G" || unit == "GB" || unit == "GIB") {
    return truncatedProduct(*number * 1024, 1024);
  }
  return truncatedProduct(*number, 1);
}

LscpuCaches parseLscpuCacheSizes(std::string_view output) {
  std::int64_t l1d = parseCacheValue(output, "L1d");
  std::int64_t l1i = parseCacheValue(output, "L1i");
  std::int64_t l2 = parseCacheValue(output, "L2");
  std::int64_t l3 = parseCacheValue(output, "L3");
  // Each half is below 2^63 but their sum need not be; such a sum is no size either.
  std::int64_t l1 = 0;
  if ((l1d > 0 || l1i > 0) && __builtin_add_overflow(l1d, l1i, &l1)) l1 = 0;
  return {.l1 = l1, .l2 = l2, .l3 = l3};
}

CacheSummary collectCacheSizes(const platform::Root& root) {
  CacheSummary summary;
  for (const std::string& name : root.listDir(kCpu0CacheDir)) {
    if (!name.starts_with("index")) continue;
    std::string dir = std::string(kCpu0CacheDir) + "/" + name;
    std::int64_t level = readIntFromFile(root, dir + "/level");
    if (level <= 0) continue;
    std::int64_t size = parseCacheSize(readStringFromFile(root, dir + "/size"));
    if (size <= 0) continue;
    summary.Sizes[level] += size;
    summary.Counts[level] += 1;
  }
  return summary;
}

void applyCpuidCacheInfo(payload::CPUDetails& record, const CacheSummary& summary,
                         const platform::CpuidInfo& cpuid) {
  if (cpuid.l1InstructionBytes < 0 && cpuid.l1DataBytes < 0 && cpuid.l2Bytes < 0 &&
      cpuid.l3Bytes < 0) {
    return;
  }
  std::int64_t cores = record.cores;
  if (cores < 1) cores = std::max<std::int64_t>(cpuid.physicalCores, 1);
  auto count = [&](std::int64_t level) {
    auto it = summary.Counts.find(level);
    return it == summary.Counts.end() ? 0 : it->second;
  };

  std::int64_t l1 = std::max<std::int64_t>(cpuid.l1InstructionBytes, 0) +
                    std::max<std::int64_t>(cpuid.l1DataBytes, 0);
  if (l1 > 0 && record.cache_l1_kb == 0) record.cache_l1_kb = l1 * cores / 1024;

  if (cpuid.l2Bytes > 0 && record.cache_l2_kb == 0) {
    std::int64_t instances = count(2) > 0 ? count(2) : cores;
    record.cache_l2_kb = std::max(record.cache_l2_kb, cpuid.l2Bytes * instances / 1024);
  }
  if (cpuid.l3Bytes > 0 && record.cache_l3_kb == 0) {
    std::int64_t instances = count(3) > 0 ? count(3) : 1;
    record.cache_l3_kb = std::max(record.cache_l3_kb, cpuid.l3Bytes * instances / 1024);
  }
}

void applyCpuidCacheInfo(payload::CPUDetails& record, const CacheSummary& summary) {
  applyCpuidCacheInfo(record, summary, platform::systemCpuidInfo());
}

std::string detectMicroarchitecture(std::string_view modelName, std::string_view family) {
  std::string lower(modelName);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("ryzen") != std::string::npos) return "Zen";
  if (auto it = microarchitectureMap.find(std::string(family)); it != microarchitectureMap.end()) {
    return it->second;
  }
  return std::string(family);
}

double parseDMIDecodeSpeed(std::string_view output, const RE2& pattern) {
  std::string capture;
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), pattern, &capture)) {
    return 0;
  }
  return exec::parseReal(capture).value_or(0);
}

CPUFreqs determineCPUFreqs(const exec::Context& ctx, const platform::CpuDescription& cpu,
                           const platform::Root& root) {
  double base = cpu.mhz / 1000;
  std::int64_t maxKHz = readFrequencyFromFile(root, kCpu0MaxFreq);
  double max = maxKHz > 0 ? static_cast<double>(maxKHz) / 1000000 : base;
  std::int64_t minKHz = readFrequencyFromFile(root, kCpu0MinFreq);
  if (minKHz > 0 && base == 0) base = static_cast<double>(minKHz) / 1000000;
  // ARM machines write no clock into /proc/cpuinfo and often have no cpufreq: the firmware's
  // processor structure is then the only figure left.
  if (base == 0 || max == 0) {
    if (auto smbios = platform::readSmbios(root); smbios.ok()) {
      platform::ProcessorSpeeds speeds = platform::processorSpeeds(smbios.value());
      if (base == 0) base = speeds.currentMhz / 1000.0;
      if (max == 0) max = speeds.maxMhz / 1000.0;
    }
  }

  auto out = exec::safeRun(ctx, "dmidecode", {"-t", "4"});
  if (out.ok()) {
    if (double current = parseDMIDecodeSpeed(out.value(), dmidecodeCurrentSpeedRE); current > 0) {
      base = current / 1000;
    }
    if (double maximum = parseDMIDecodeSpeed(out.value(), dmidecodeMaxSpeedRE); maximum > 0) {
      max = maximum / 1000;
    }
  }
  return {.base = exec::round2(base), .max = exec::round2(max)};
}

payload::CPUDetails collectCPUInfo(const exec::Context& ctx, const platform::Root& root,
                                   const platform::CpuidInfo& cpuid) {
  payload::CPUDetails rec;
  auto cpus = platform::cpuDescriptions(root);
  if (!cpus.ok() || cpus.value().empty()) return rec;
  const platform::CpuDescription& first = cpus.value().front();
  auto described = static_cast<std::int64_t>(cpus.value().size());

  rec.vendor = first.vendor;
  rec.model = first.model;
  if (auto physical = platform::cpuCount(root, false); physical.ok() && physical.value() >= 1) {
    rec.cores = physical.value();
  } else if (first.cores > 0) {
    rec.cores = first.cores;
  }
  if (rec.cores == 0) rec.cores = described;
  auto logical = platform::cpuCount(root, true);
  rec.threads = logical.ok() && logical.value() > 0 ? logical.value() : described;
  rec.flags = first.flags;

  if (auto lscpu = exec::safeRun(ctx, "lscpu", {}); lscpu.ok()) {
    LscpuCaches c = parseLscpuCacheSizes(lscpu.value());
    if (c.l1 > 0) rec.cache_l1_kb = c.l1;
    if (c.l2 > 0) rec.cache_l2_kb = c.l2;
    if (c.l3 > 0) rec.cache_l3_kb = c.l3;
  }

  CacheSummary summary = collectCacheSizes(root);
  std::int64_t* fields[] = {&rec.cache_l1_kb, &rec.cache_l2_kb, &rec.cache_l3_kb};
  for (std::int64_t level = 1; level <= 3; ++level) {
    auto it = summary.Sizes.find(level);
    std::int64_t& field = *fields[level - 1];
    if (field == 0 && it != summary.Sizes.end() && it->second > 0) field = it->second;
  }
  applyCpuidCacheInfo(rec, summary, cpuid);

  rec.microarchitecture = detectMicroarchitecture(first.model, first.family);
  // ARM has no family number: the part is the core design itself.
  if (rec.microarchitecture.empty()) {
    rec.microarchitecture = platform::armPartName(first.implementer, first.part);
  }
  CPUFreqs freqs = determineCPUFreqs(ctx, first, root);
  rec.base_freq_ghz = freqs.base;
  rec.max_freq_ghz = freqs.max;
  return rec;
}

}  // namespace inventory
