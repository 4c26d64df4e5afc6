#pragma once
// The SMBIOS table reader: the entry point and the structure table the firmware publishes under
// /sys/firmware/dmi/tables, split into structures with their string sets, and the memory
// devices (type 17) decoded from them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/result.h"
#include "platform/root.h"

namespace platform {

inline constexpr std::string_view kSmbiosEntryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
inline constexpr std::string_view kSmbiosTable = "/sys/firmware/dmi/tables/DMI";

using Bytes = std::vector<std::uint8_t>;

struct SmbiosStructure {
  std::uint8_t type = 0;
  std::uint8_t length = 0;  // of the formatted area, header included
  std::uint16_t handle = 0;
  Bytes formatted;                   // the formatted area, header included
  std::vector<std::string> strings;  // string number n is strings[n - 1]
};

struct SmbiosInfo {
  int major = 0;
  int minor = 0;
  int revision = 0;  // the document revision; 0 with a 32-bit or legacy entry point
  std::vector<SmbiosStructure> structures;  // in table order, end-of-table marker included
  // "SMBIOS 3.2.0 (42 tables)"
  std::string text() const;
};

// Decodes a 32-bit ("_SM_"), 64-bit ("_SM3_") or legacy ("_DMI_") entry point and the table it
// describes.
// Errors: "error parsing entry point structure: <cause>" for a bad entry point,
// "error reading DMI data: <cause>" for a table that cannot be split into structures.
exec::Result<SmbiosInfo> parseSmbios(const Bytes& entryPoint, const Bytes& table);

// parseSmbios of the two files under `root`; an unreadable entry point file gives
// "error reading SMBIOS entry data: <cause>", an unreadable table "error reading DMI data:
// <cause>".
exec::Result<SmbiosInfo> readSmbios(const Root& root);

struct MemoryDevice {
  std::uint16_t arrayHandle = 0;      // 0x04: the physical memory array (type 16) it belongs to
  std::uint16_t size = 0;             // 0x0C
  std::uint8_t formFactor = 0;        // 0x0E
  std::string deviceLocator;          // 0x10
  std::uint8_t memoryType = 0;        // 0x12
  std::uint16_t typeDetail = 0;       // 0x13
  std::uint16_t speed = 0;            // 0x15
  std::string manufacturer;           // 0x17
  std::string partNumber;             // 0x1A
  std::uint8_t attributes = 0;        // 0x1B
  std::uint32_t extendedSize = 0;     // 0x1C
  bool hasExtendedSize = false;       // the structure holds 0x1C (2.7+): size 0x7FFF defers to it
  std::uint16_t configuredSpeed = 0;  // 0x20
};

// Every type 17 structure in table order. A field that begins past the end of its structure
// stays 0 or empty; a structure shorter than 21 bytes, or a field that begins inside the
// structure but runs past its end, fails the whole call.
exec::Result<std::vector<MemoryDevice>> memoryDevices(const SmbiosInfo& info);

// The text of a string number: 0 gives "Not Specified", a number past the set "<BAD INDEX>".
std::string smbiosString(const SmbiosStructure& s, std::uint8_t number);

// Texts of the memory device codes; unlisted type and form factor codes give "0x" + hex.
std::string memoryTypeText(std::uint8_t code);
std::string formFactorText(std::uint8_t code);
// Texts of bits 1 to 15 joined by blanks; "None" when none of them is set.
std::string typeDetailText(std::uint16_t bits);

}  // namespace platform
