#include "platform/cpuid.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "exec/text.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

constexpr std::uint32_t kExtendedBase = 0x80000000;
// Deterministic cache parameter leaves: the register layout is shared by Intel and AMD.
constexpr std::uint32_t kIntelCacheLeaf = 4;
constexpr std::uint32_t kAmdCacheLeaf = 0x8000001D;
// An upper bound on cache subleaves, in case a source never reports the terminating type 0.
constexpr std::uint32_t kMaxCacheSubleaves = 16;

bool isAmdLike(const std::string& vendor) {
  return vendor == "AuthenticAMD" || vendor == "HygonGenuine";
}

std::string vendorText(const CpuidRegs& leaf0) {
  char text[12];
  std::memcpy(text, &leaf0.ebx, 4);
  std::memcpy(text + 4, &leaf0.edx, 4);
  std::memcpy(text + 8, &leaf0.ecx, 4);
  std::string vendor(text, sizeof text);
  return vendor.substr(0, vendor.find('\0'));
}

// Walks one deterministic cache parameter leaf and keeps the first cache of each kind.
// EAX[4:0] type (1 data, 2 instruction, 3 unified, 0 end), EAX[7:5] level; the size is
// (ways + 1) * (partitions + 1) * (line size + 1) * (sets + 1) from EBX[31:22], EBX[21:12],
// EBX[11:0] and ECX.
bool readCacheLeaf(const CpuidSource& source, std::uint32_t leaf, CpuidInfo& info) {
  bool found = false;
  for (std::uint32_t sub = 0; sub < kMaxCacheSubleaves; ++sub) {
    CpuidRegs r = source.query(leaf, sub);
    std::uint32_t type = r.eax & 0x1F;
    if (type == 0) break;
    std::uint32_t level = (r.eax >> 5) & 0x7;
    std::int64_t ways = ((r.ebx >> 22) & 0x3FF) + 1;
    std::int64_t partitions = ((r.ebx >> 12) & 0x3FF) + 1;
    std::int64_t line = (r.ebx & 0xFFF) + 1;
    std::int64_t sets = static_cast<std::int64_t>(r.ecx) + 1;
    std::int64_t size = ways * partitions * line * sets;
    std::int64_t* slot = nullptr;
    if (level == 1 && type == 1) slot = &info.l1DataBytes;
    if (level == 1 && type == 2) slot = &info.l1InstructionBytes;
    if (level == 2 && type != 2) slot = &info.l2Bytes;
    if (level == 3 && type != 2) slot = &info.l3Bytes;
    if (slot && *slot < 0) {
      *slot = size;
      found = true;
    }
  }
  return found;
}

// Legacy AMD leaves: 0x80000005 ECX[31:24] / EDX[31:24] L1 data / instruction in KiB,
// 0x80000006 ECX[31:16] L2 in KiB, EDX[31:18] L3 in units of 512 KiB.
void readAmdLegacyCaches(const CpuidSource& source, std::uint32_t maxExtended, CpuidInfo& info) {
  if (maxExtended >= 0x80000005) {
    CpuidRegs r = source.query(0x80000005, 0);
    if (std::int64_t kb = r.ecx >> 24; kb > 0) info.l1DataBytes = kb * 1024;
    if (std::int64_t kb = r.edx >> 24; kb > 0) info.l1InstructionBytes = kb * 1024;
  }
  if (maxExtended >= 0x80000006) {
    CpuidRegs r = source.query(0x80000006, 0);
    if (std::int64_t kb = r.ecx >> 16; kb > 0) info.l2Bytes = kb * 1024;
    if (std::int64_t units = r.edx >> 18; units > 0) info.l3Bytes = units * 512 * 1024;
  }
}

// Intel: leaf 0xB gives logical processors per core (level type 1) and per package (type 2);
// without it, leaf 4 EAX[31:26] + 1 is the number of core IDs per package.
std::int64_t intelCores(const CpuidSource& source, std::uint32_t maxBasic) {
  if (maxBasic >= 0xB) {
    std::int64_t perCore = 0, perPackage = 0;
    for (std::uint32_t sub = 0; sub < 8; ++sub) {
      CpuidRegs r = source.query(0xB, sub);
      std::uint32_t levelType = (r.ecx >> 8) & 0xFF;
      if (levelType == 0) break;
      if (levelType == 1) perCore = r.ebx & 0xFFFF;
      if (levelType == 2) perPackage = r.ebx & 0xFFFF;
    }
    if (perCore > 0 && perPackage >= perCore) return perPackage / perCore;
  }
  if (maxBasic >= kIntelCacheLeaf) {
    CpuidRegs r = source.query(kIntelCacheLeaf, 0);
    if ((r.eax & 0x1F) != 0) return ((r.eax >> 26) & 0x3F) + 1;
  }
  return 0;
}

// AMD: 0x80000008 ECX[7:0] + 1 logical processors per package; with topology extensions,
// 0x8000001E EBX[15:8] + 1 threads per core.
std::int64_t amdCores(const CpuidSource& source, std::uint32_t maxExtended, bool topoext) {
  if (maxExtended < 0x80000008) return 0;
  std::int64_t logical = (source.query(0x80000008, 0).ecx & 0xFF) + 1;
  std::int64_t threadsPerCore = 1;
  if (topoext && maxExtended >= 0x8000001E) {
    threadsPerCore = ((source.query(0x8000001E, 0).ebx >> 8) & 0xFF) + 1;
  }
  return logical / threadsPerCore;
}

}  // namespace

CpuidRegs HardwareCpuidSource::query(std::uint32_t leaf, std::uint32_t subleaf) const {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

exec::Result<TableCpuidSource> TableCpuidSource::fromDump(std::string_view text) {
  std::map<Key, CpuidRegs> regs;
  size_t lineNo = 0;
  for (std::string_view line : exec::splitLines(text)) {
    ++lineNo;
    std::vector<std::string_view> words = exec::fields(line);
    if (words.empty() || words[0][0] == '#') continue;
    std::uint32_t v[6];
    bool good = words.size() == 6;
    for (size_t i = 0; good && i < 6; ++i) {
      auto [p, ec] = std::from_chars(words[i].data(), words[i].data() + words[i].size(), v[i],
                                     i == 1 ? 10 : 16);
      good = ec == std::errc() && p == words[i].data() + words[i].size();
    }
    if (!good) {
      return exec::Result<TableCpuidSource>::failure("cpuid dump line " + std::to_string(lineNo) +
                                                     ": expected leaf subleaf eax ebx ecx edx");
    }
    regs[{v[0], v[1]}] = CpuidRegs{.eax = v[2], .ebx = v[3], .ecx = v[4], .edx = v[5]};
  }
  return exec::Result<TableCpuidSource>::success(TableCpuidSource(std::move(regs)));
}

CpuidRegs TableCpuidSource::query(std::uint32_t leaf, std::uint32_t subleaf) const {
  auto it = regs_.find({leaf, subleaf});
  return it == regs_.end() ? CpuidRegs{} : it->second;
}

CpuidInfo readCpuidInfo(const CpuidSource& source) {
  CpuidInfo info;
  CpuidRegs leaf0 = source.query(0, 0);
  std::uint32_t maxBasic = leaf0.eax;
  if (maxBasic == 0 && leaf0.ebx == 0) return info;  // no CPUID data at all
  info.vendor = vendorText(leaf0);
  std::uint32_t maxExtended = source.query(kExtendedBase, 0).eax;
  if (maxExtended < kExtendedBase) maxExtended = 0;

  if (isAmdLike(info.vendor)) {
    // 0x80000001 ECX bit 22: topology extensions, which bring leaves 0x8000001D and 0x8000001E.
    bool topoext = maxExtended >= 0x80000001 && (source.query(0x80000001, 0).ecx & (1u << 22)) != 0;
    bool found =
        topoext && maxExtended >= kAmdCacheLeaf && readCacheLeaf(source, kAmdCacheLeaf, info);
    if (!found) readAmdLegacyCaches(source, maxExtended, info);
    info.physicalCores = amdCores(source, maxExtended, topoext);
  } else {
    if (maxBasic >= kIntelCacheLeaf) readCacheLeaf(source, kIntelCacheLeaf, info);
    info.physicalCores = intelCores(source, maxBasic);
  }
  return info;
}

const CpuidInfo& systemCpuidInfo() {
  static const CpuidInfo info = readCpuidInfo(HardwareCpuidSource());
  return info;
}

}  // namespace platform
