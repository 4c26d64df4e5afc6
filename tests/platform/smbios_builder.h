#pragma once
// Builds SMBIOS entry points and tables byte by byte for tests, and writes them where the reader
// (a fixture root) or dmidecode (a --dump-bin file) expects them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/helpers.h"

namespace smbiostest {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, size_t off, std::uint16_t v) {
  b[off] = v & 0xFF;
  b[off + 1] = v >> 8;
}
inline void put32(Bytes& b, size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}
inline void put64(Bytes& b, size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}

// Fixes the byte at `at` so that bytes [from, from + len) sum to 0.
inline void checksum(Bytes& b, size_t from, size_t len, size_t at) {
  b[at] = 0;
  std::uint8_t sum = 0;
  for (size_t i = from; i < from + len; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
  b[at] = static_cast<std::uint8_t>(0x100 - sum);
}

// One structure: the formatted area (header included, `length` bytes) and its string set.
struct Structure {
  Bytes formatted;
  std::vector<std::string> strings;
  Bytes bytes() const {
    Bytes out = formatted;
    for (const std::string& s : strings) {
      out.insert(out.end(), s.begin(), s.end());
      out.push_back(0);
    }
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
    return out;
  }
};

inline Structure header(std::uint8_t type, std::uint8_t length, std::uint16_t handle) {
  Structure s;
  s.formatted.assign(length, 0);
  s.formatted[0] = type;
  s.formatted[1] = length;
  put16(s.formatted, 2, handle);
  return s;
}

// String number for `text` (appended to the set); 0 for an empty text.
inline std::uint8_t addString(Structure& s, const std::string& text) {
  if (text.empty()) return 0;
  s.strings.push_back(text);
  return static_cast<std::uint8_t>(s.strings.size());
}

struct Array {  // type 16
  std::uint16_t handle = 0x1000;
  std::uint8_t use = 3;                       // 3: system memory
  std::uint8_t ecc = 3;                       // 3: None
  std::uint32_t maxCapacityKiB = 0x04000000;  // 64 GiB
  std::uint16_t devices = 4;
  std::uint64_t extendedBytes = 0;
  std::uint8_t length = 0x17;
};

inline Structure type16(const Array& a) {
  Structure s = header(16, 0x17, a.handle);
  s.formatted[0x04] = 0x03;  // location: system board
  s.formatted[0x05] = a.use;
  s.formatted[0x06] = a.ecc;
  put32(s.formatted, 0x07, a.maxCapacityKiB);
  put16(s.formatted, 0x0B, 0xFFFE);
  put16(s.formatted, 0x0D, a.devices);
  put64(s.formatted, 0x0F, a.extendedBytes);
  s.formatted.resize(a.length);
  s.formatted[1] = a.length;
  return s;
}

struct Device {  // type 17
  std::uint16_t handle = 0x1100;
  std::uint16_t arrayHandle = 0x1000;
  std::uint16_t size = 0;
  std::uint8_t formFactor = 9;  // DIMM
  std::string locator = "DIMM 0";
  std::string bank = "BANK 0";
  std::uint8_t type = 26;  // DDR4
  std::uint16_t typeDetail = 0x0080;
  std::uint16_t speed = 3200;
  std::string manufacturer{};
  std::string serial{};
  std::string partNumber{};
  std::uint8_t attributes = 0;
  std::uint32_t extendedSize = 0;
  std::uint16_t configuredSpeed = 0;
  std::uint8_t length = 0x28;                  // SMBIOS 2.8 layout
  std::optional<std::uint8_t> locatorIndex{};  // overrides the locator's string number
};

inline Structure type17(const Device& d) {
  Structure s = header(17, 0x28, d.handle);
  Bytes& b = s.formatted;
  put16(b, 0x04, d.arrayHandle);
  put16(b, 0x06, 0xFFFE);
  put16(b, 0x08, 64);
  put16(b, 0x0A, 64);
  put16(b, 0x0C, d.size);
  b[0x0E] = d.formFactor;
  b[0x10] = addString(s, d.locator);
  b[0x11] = addString(s, d.bank);
  b[0x12] = d.type;
  put16(b, 0x13, d.typeDetail);
  put16(b, 0x15, d.speed);
  b[0x17] = addString(s, d.manufacturer);
  b[0x18] = addString(s, d.serial);
  b[0x1A] = addString(s, d.partNumber);
  b[0x1B] = d.attributes;
  put32(b, 0x1C, d.extendedSize);
  put16(b, 0x20, d.configuredSpeed);
  put16(b, 0x22, 1200);
  put16(b, 0x24, 1200);
  put16(b, 0x26, 1200);
  if (d.locatorIndex) b[0x10] = *d.locatorIndex;
  b.resize(d.length);
  b[1] = d.length;
  return s;
}

// A processor structure (type 4) of `length` bytes with its two clocks in MHz.
inline Structure type4(std::uint16_t maxMhz, std::uint16_t currentMhz, std::uint8_t length = 0x1A,
                       std::uint16_t handle = 0x0400) {
  Structure s = header(4, length, handle);
  if (length >= 0x16) put16(s.formatted, 0x14, maxMhz);
  if (length >= 0x18) put16(s.formatted, 0x16, currentMhz);
  return s;
}

// A BIOS structure (type 0, SMBIOS 2.4 layout) with its three strings.
inline Structure type0(const std::string& vendor, const std::string& version,
                       const std::string& date, std::uint16_t handle = 0x0000) {
  Structure s = header(0, 0x18, handle);
  s.formatted[0x04] = addString(s, vendor);
  s.formatted[0x05] = addString(s, version);
  put16(s.formatted, 0x06, 0xF000);
  s.formatted[0x08] = addString(s, date);
  s.formatted[0x09] = 0xFF;  // ROM size: see the extended field
  return s;
}

// A base board structure (type 2, 15 bytes); a string number given overrides its text's.
struct Board {
  std::uint16_t handle = 0x0002;
  std::string manufacturer;
  std::string product;
  std::string version{};
  std::optional<std::uint8_t> manufacturerIndex{};
  std::optional<std::uint8_t> productIndex{};
};

inline Structure type2(const Board& board) {
  Structure s = header(2, 0x0F, board.handle);
  s.formatted[0x04] = board.manufacturerIndex.value_or(addString(s, board.manufacturer));
  s.formatted[0x05] = board.productIndex.value_or(addString(s, board.product));
  s.formatted[0x06] = addString(s, board.version);
  s.formatted[0x09] = 0x01;  // feature flags: hosting board
  put16(s.formatted, 0x0B, 0x0003);
  s.formatted[0x0D] = 0x0A;  // board type: motherboard
  return s;
}

inline Structure endOfTable(std::uint16_t handle = 0xFEFF) { return header(127, 4, handle); }

struct Table {
  Bytes bytes;
  std::uint16_t count = 0;
};

inline Table table(const std::vector<Structure>& structures) {
  Table t;
  for (const Structure& s : structures) {
    Bytes b = s.bytes();
    t.bytes.insert(t.bytes.end(), b.begin(), b.end());
    ++t.count;
  }
  return t;
}

// 32-bit "_SM_" entry point of SMBIOS major.minor for `t`, the table at `address`.
inline Bytes entryPoint32(const Table& t, int major = 2, int minor = 8, std::uint32_t address = 0) {
  Bytes ep(0x1F, 0);
  std::copy_n("_SM_", 4, ep.begin());
  ep[0x05] = 0x1F;
  ep[0x06] = static_cast<std::uint8_t>(major);
  ep[0x07] = static_cast<std::uint8_t>(minor);
  put16(ep, 0x08, 0x100);
  std::copy_n("_DMI_", 5, ep.begin() + 0x10);
  put16(ep, 0x16, static_cast<std::uint16_t>(t.bytes.size()));
  put32(ep, 0x18, address);
  put16(ep, 0x1C, t.count);
  ep[0x1E] = static_cast<std::uint8_t>((major << 4) | minor);
  checksum(ep, 0x10, 0x0F, 0x15);
  checksum(ep, 0, 0x1F, 0x04);
  return ep;
}

// 64-bit "_SM3_" entry point of SMBIOS major.minor.docrev for `t`.
inline Bytes entryPoint64(const Table& t, int major = 3, int minor = 2, int docrev = 0,
                          std::uint64_t address = 0) {
  Bytes ep(0x18, 0);
  std::copy_n("_SM3_", 5, ep.begin());
  ep[0x06] = 0x18;
  ep[0x07] = static_cast<std::uint8_t>(major);
  ep[0x08] = static_cast<std::uint8_t>(minor);
  ep[0x09] = static_cast<std::uint8_t>(docrev);
  ep[0x0A] = 0x01;
  put32(ep, 0x0C, static_cast<std::uint32_t>(t.bytes.size()));
  put64(ep, 0x10, address);
  checksum(ep, 0, 0x18, 0x05);
  return ep;
}

// Legacy 15-byte "_DMI_" entry point of DMI revision `bcd` (0x23: 2.3) for `t`, the table at
// `address`.
inline Bytes entryPointLegacy(const Table& t, std::uint8_t bcd = 0x23, std::uint32_t address = 0) {
  Bytes ep(0x0F, 0);
  std::copy_n("_DMI_", 5, ep.begin());
  put16(ep, 0x06, static_cast<std::uint16_t>(t.bytes.size()));
  put32(ep, 0x08, address);
  put16(ep, 0x0C, t.count);
  ep[0x0E] = bcd;
  checksum(ep, 0, 0x0F, 0x05);
  return ep;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes the two sysfs files under `rootDir`, as the kernel publishes them.
inline void writeRoot(const std::string& rootDir, const Bytes& ep, const Bytes& dmi) {
  testsupport::writeFile(rootDir + "/sys/firmware/dmi/tables/smbios_entry_point", text(ep));
  testsupport::writeFile(rootDir + "/sys/firmware/dmi/tables/DMI", text(dmi));
}

// A dmidecode --dump-bin file: the entry point at 0, the table at 0x20 (the address the entry
// point must name).
inline Bytes dumpFile(const Bytes& ep, const Bytes& dmi) {
  Bytes out = ep;
  out.resize(0x20, 0);
  out.insert(out.end(), dmi.begin(), dmi.end());
  return out;
}

}  // namespace smbiostest
