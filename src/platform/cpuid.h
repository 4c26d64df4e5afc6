#pragma once
// The CPUID reader: cache sizes and the physical core count from the processor's own
// description. The instruction sits behind CpuidSource so tests can replay register dumps.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "exec/result.h"

namespace platform {

struct CpuidRegs {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// (leaf, subleaf) -> registers. Leaves beyond the processor's maximum are the caller's concern.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  virtual CpuidRegs query(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
};

// The CPUID instruction of the processor running this code; all zero on other architectures.
class HardwareCpuidSource final : public CpuidSource {
 public:
  CpuidRegs query(std::uint32_t leaf, std::uint32_t subleaf) const override;
};

// Registers from a table; a (leaf, subleaf) not in it answers all zero.
class TableCpuidSource final : public CpuidSource {
 public:
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  explicit TableCpuidSource(std::map<Key, CpuidRegs> regs) : regs_(std::move(regs)) {}
  // Parses lines "leaf subleaf eax ebx ecx edx" (leaf and registers in hex, subleaf decimal);
  // blank lines and lines starting with '#' are skipped. Fails on the first malformed line.
  static exec::Result<TableCpuidSource> fromDump(std::string_view text);
  CpuidRegs query(std::uint32_t leaf, std::uint32_t subleaf) const override;

 private:
  std::map<Key, CpuidRegs> regs_;
};

// What the rest of the program reads of CPUID. Sizes in bytes, -1 when not detected.
struct CpuidInfo {
  std::string vendor;  // "GenuineIntel", "AuthenticAMD", ...
  std::int64_t l1InstructionBytes = -1;
  std::int64_t l1DataBytes = -1;
  std::int64_t l2Bytes = -1;
  std::int64_t l3Bytes = -1;
  std::int64_t physicalCores = 0;  // per package; 0 when the leaves give no figure
};

// Decodes the deterministic cache parameters (leaf 4 on Intel, 0x8000001D on AMD and Hygon,
// the legacy AMD leaves 0x80000005/6 otherwise) and the core count. Never fails: what the
// source does not provide stays at -1 or 0.
CpuidInfo readCpuidInfo(const CpuidSource& source);

// The description of the processor running the program, read on first use and constant after.
const CpuidInfo& systemCpuidInfo();

}  // namespace platform
