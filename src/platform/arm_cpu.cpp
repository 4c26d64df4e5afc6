#include "platform/arm_cpu.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace platform {
namespace {

struct Implementer {
  std::uint32_t code;
  const char* name;
};

struct Part {
  std::uint32_t implementer;
  std::uint32_t code;
  const char* name;
};

// The names lscpu prints, so that the payload and the peer agree.
constexpr Implementer kImplementers[] = {
    {.code = 0x41, .name = "ARM"},       {.code = 0x42, .name = "Broadcom"},
    {.code = 0x43, .name = "Cavium"},    {.code = 0x46, .name = "FUJITSU"},
    {.code = 0x48, .name = "HiSilicon"}, {.code = 0x4e, .name = "NVIDIA"},
    {.code = 0x50, .name = "APM"},       {.code = 0x51, .name = "Qualcomm"},
    {.code = 0x53, .name = "Samsung"},   {.code = 0x56, .name = "Marvell"},
    {.code = 0x61, .name = "Apple"},     {.code = 0x69, .name = "Intel"},
    {.code = 0x6d, .name = "Microsoft"}, {.code = 0x70, .name = "Phytium"},
    {.code = 0xc0, .name = "Ampere"},
};

constexpr Part kParts[] = {
    {.implementer = 0x41, .code = 0xd03, .name = "Cortex-A53"},
    {.implementer = 0x41, .code = 0xd04, .name = "Cortex-A35"},
    {.implementer = 0x41, .code = 0xd05, .name = "Cortex-A55"},
    {.implementer = 0x41, .code = 0xd07, .name = "Cortex-A57"},
    {.implementer = 0x41, .code = 0xd08, .name = "Cortex-A72"},
    {.implementer = 0x41, .code = 0xd09, .name = "Cortex-A73"},
    {.implementer = 0x41, .code = 0xd0a, .name = "Cortex-A75"},
    {.implementer = 0x41, .code = 0xd0b, .name = "Cortex-A76"},
    {.implementer = 0x41, .code = 0xd0c, .name = "Neoverse-N1"},
    {.implementer = 0x41, .code = 0xd0d, .name = "Cortex-A77"},
    {.implementer = 0x41, .code = 0xd40, .name = "Neoverse-V1"},
    {.implementer = 0x41, .code = 0xd41, .name = "Cortex-A78"},
    {.implementer = 0x41, .code = 0xd44, .name = "Cortex-X1"},
    {.implementer = 0x41, .code = 0xd46, .name = "Cortex-A510"},
    {.implementer = 0x41, .code = 0xd47, .name = "Cortex-A710"},
    {.implementer = 0x41, .code = 0xd48, .name = "Cortex-X2"},
    {.implementer = 0x41, .code = 0xd49, .name = "Neoverse-N2"},
    {.implementer = 0x41, .code = 0xd4a, .name = "Neoverse-E1"},
    {.implementer = 0x41, .code = 0xd4f, .name = "Neoverse-V2"},
    {.implementer = 0x43, .code = 0x0a1, .name = "ThunderX-88XX"},
    {.implementer = 0x43, .code = 0x0af, .name = "ThunderX2-99xx"},
    {.implementer = 0x46, .code = 0x001, .name = "A64FX"},
    {.implementer = 0x48, .code = 0xd01, .name = "TaiShan-v110"},
    {.implementer = 0x4e, .code = 0x004, .name = "Carmel"},
    {.implementer = 0x50, .code = 0x000, .name = "X-Gene"},
    {.implementer = 0x51, .code = 0x800, .name = "Falkor-V1/Kryo"},
    {.implementer = 0x51, .code = 0x801, .name = "Kryo-V2"},
    {.implementer = 0x51, .code = 0x802, .name = "Kryo-3XX-Gold"},
    {.implementer = 0x51, .code = 0x803, .name = "Kryo-3XX-Silver"},
    {.implementer = 0x51, .code = 0x804, .name = "Kryo-4XX-Gold"},
    {.implementer = 0x51, .code = 0x805, .name = "Kryo-4XX-Silver"},
    {.implementer = 0x51, .code = 0xc00, .name = "Falkor"},
    {.implementer = 0x51, .code = 0xc01, .name = "Saphira"},
    {.implementer = 0x61, .code = 0x022, .name = "Icestorm-M1"},
    {.implementer = 0x61, .code = 0x023, .name = "Firestorm-M1"},
    {.implementer = 0x61, .code = 0x024, .name = "Icestorm-M1-Pro"},
    {.implementer = 0x61, .code = 0x025, .name = "Firestorm-M1-Pro"},
    {.implementer = 0x61, .code = 0x028, .name = "Icestorm-M1-Max"},
    {.implementer = 0x61, .code = 0x029, .name = "Firestorm-M1-Max"},
    {.implementer = 0x61, .code = 0x032, .name = "Blizzard-M2"},
    {.implementer = 0x61, .code = 0x033, .name = "Avalanche-M2"},
    {.implementer = 0xc0, .code = 0xac3, .name = "Ampere-1"},
    {.implementer = 0xc0, .code = 0xac4, .name = "Ampere-1a"},
};

// "0x41" as a number; the kernel writes both codes in hexadecimal with the prefix.
std::optional<std::uint32_t> hexCode(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  text.remove_prefix(2);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string armImplementerName(std::string_view implementer) {
  if (auto code = hexCode(implementer)) {
    for (const Implementer& i : kImplementers) {
      if (i.code == *code) return i.name;
    }
  }
  return std::string(implementer);
}

std::string armPartName(std::string_view implementer, std::string_view part) {
  auto impl = hexCode(implementer);
  auto code = hexCode(part);
  if (impl && code) {
    for (const Part& p : kParts) {
      if (p.implementer == *impl && p.code == *code) return p.name;
    }
  }
  return std::string(part);
}

}  // namespace platform
