#include "platform/smbios.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/bytes.h"

namespace platform {
namespace {

constexpr std::uint8_t kEndOfTable = 127;
constexpr std::uint8_t kMemoryDevice = 17;
// SMBIOS 2.1 defines type 17 with 0x15 bytes; anything shorter is not a memory device.
constexpr size_t kMinMemoryDeviceLength = 0x15;

// The bytes, checksum included, must add up to 0 modulo 256: 0xF0 and 0x10 sum to 0x100, which the
// cast cuts to 0. Indexing is unchecked, so the caller must make sure offset + length stays within
// b.
bool checksumOk(const Bytes& b, size_t offset, size_t length) {
  std::uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + b[offset + i]);
  return sum == 0;
}

// The size test comes first so that memcmp never reads past a short or empty buffer.
bool startsWith(const Bytes& b, std::string_view anchor) {
  return b.size() >= anchor.size() && std::memcmp(b.data(), anchor.data(), anchor.size()) == 0;
}

exec::Result<SmbiosInfo> entryError(const std::string& cause) {
  return exec::Result<SmbiosInfo>::failure("error parsing entry point structure: " + cause);
}

exec::Result<SmbiosInfo> tableError(const std::string& cause) {
  return exec::Result<SmbiosInfo>::failure("error reading DMI data: " + cause);
}

// The two limits an entry point puts on the table walk; whichever is reached first ends it.
struct TableBounds {
  size_t length = 0;         // bytes of the table to read at most
  size_t maxStructures = 0;  // 0: until the end-of-table marker or the end of the bytes
};

// Splits the table into structures: a 4-byte header (type, length, handle), the formatted area,
// then NUL-terminated strings ending with an extra NUL (two NULs when there is no string).
exec::Result<SmbiosInfo> splitTable(SmbiosInfo info, const Bytes& table, TableBounds bounds) {
  // The announced length may exceed the bytes actually read, or fall short of them; the smaller
  // one bounds every access below.
  size_t limit = std::min(bounds.length, table.size());
  size_t pos = 0;
  // Fewer than four bytes left cannot hold a header, so such a tail is ignored without an error.
  while (pos + 4 <= limit) {
    if (bounds.maxStructures && info.structures.size() >= bounds.maxStructures) break;
    SmbiosStructure s;
    s.type = table[pos];
    s.length = table[pos + 1];
    s.handle = load_le16(table, pos + 2).value_or(0);
    // The length counts the header itself. A smaller value would put the start of the strings
    // inside the header and the walk would lose its place.
    if (s.length < 4) {
      return tableError(fmt::format("structure at offset {:#x} has length {}", pos, s.length));
    }
    if (pos + s.length > limit) {
      return tableError(fmt::format("structure at offset {:#x} runs past the table end", pos));
    }
    // The copy includes the header, so field offsets given from the start of the structure index
    // it directly.
    s.formatted.assign(table.begin() + static_cast<std::ptrdiff_t>(pos),
                       table.begin() + static_cast<std::ptrdiff_t>(pos + s.length));
    size_t p = pos + s.length;
    bool terminated = false;
    // With no strings the area is just two NULs. This case needs its own test, since the loop
    // below would take the first NUL for the end of an empty string.
    if (p + 1 < limit && table[p] == 0 && table[p + 1] == 0) {
      p += 2;
      terminated = true;
    } else {
      // Each pass takes one string, and a NUL right after its terminator closes the set. For the
      // bytes "A", NUL, "B", NUL, NUL it stores "A" and "B" and leaves p just past the last NUL,
      // where the next structure begins.
      while (p < limit) {
        size_t start = p;
        while (p < limit && table[p] != 0) ++p;
        if (p >= limit) break;
        s.strings.emplace_back(reinterpret_cast<const char*>(table.data() + start), p - start);
        ++p;
        if (p < limit && table[p] == 0) {
          ++p;
          terminated = true;
          break;
        }
      }
    }
    // Reached when the limit cuts a string or comes before the closing NUL. Without that NUL the
    // start of the next structure is unknown, so the whole table is rejected.
    if (!terminated) {
      return tableError(
          fmt::format("strings of structure at offset {:#x} run past the table end", pos));
    }
    // Read before the move below. The end marker is stored like any other structure and therefore
    // counts in structures.size().
    bool end = s.type == kEndOfTable;
    info.structures.push_back(std::move(s));
    pos = p;
    if (end) break;
  }
  return exec::Result<SmbiosInfo>::success(std::move(info));
}

// The legacy DMI entry point, alone where firmware publishes no "_SM_" one (DMI 2.0, some old
// boards): 0x05 checksum over its 0x0F bytes, 0x06 table length (word), 0x08 table address
// (dword), 0x0C number of structures (word), 0x0E BCD revision.
exec::Result<SmbiosInfo> parseLegacyEntryPoint(SmbiosInfo info, const Bytes& ep,
                                               const Bytes& table) {
  constexpr size_t kLegacyLength = 0x0F;
  if (ep.size() < kLegacyLength) return entryError("legacy entry point shorter than 15 bytes");
  if (!checksumOk(ep, 0, kLegacyLength)) return entryError("bad legacy entry point checksum");
  info.major = ep[0x0E] >> 4;
  info.minor = ep[0x0E] & 0x0F;
  const std::uint16_t tableLength = load_le16(ep, 0x06).value_or(0);
  const std::uint16_t count = load_le16(ep, 0x0C).value_or(0);
  return splitTable(std::move(info), table, {.length = tableLength, .maxStructures = count});
}

}  // namespace

std::string SmbiosInfo::text() const {
  return fmt::format("SMBIOS {}.{}.{} ({} tables)", major, minor, revision, structures.size());
}

exec::Result<SmbiosInfo> parseSmbios(const Bytes& ep, const Bytes& table) {
  SmbiosInfo info;
  if (startsWith(ep, "_SM3_")) {
    // 64-bit entry point: 0x06 length, 0x07 major, 0x08 minor, 0x09 docrev, 0x0C table
    // maximum size (dword), 0x10 table address.
    if (ep.size() < 0x18) return entryError("64-bit entry point shorter than 24 bytes");
    std::uint8_t length = ep[0x06];
    if (length < 0x18 || length > ep.size()) {
      return entryError(fmt::format("bad 64-bit entry point length {}", length));
    }
    if (!checksumOk(ep, 0, length)) return entryError("bad 64-bit entry point checksum");
    info.major = ep[0x07];
    info.minor = ep[0x08];
    info.revision = ep[0x09];
    const std::uint32_t maxSize = load_le32(ep, 0x0C).value_or(0);
    return splitTable(std::move(info), table, {.length = maxSize, .maxStructures = 0});
  }
  if (startsWith(ep, "_DMI_")) return parseLegacyEntryPoint(std::move(info), ep, table);
  if (startsWith(ep, "_SM_")) {
    // 32-bit entry point: 0x05 length (0x1F; 0x1E on some old firmware), 0x06 major,
    // 0x07 minor, 0x10 "_DMI_" intermediate anchor, 0x16 table length (word), 0x1C number of
    // structures (word).
    if (ep.size() < 0x1E) return entryError("32-bit entry point shorter than 30 bytes");
    std::uint8_t length = ep[0x05];
    if (length < 0x1E || length > ep.size()) {
      return entryError(fmt::format("bad 32-bit entry point length {}", length));
    }
    if (!checksumOk(ep, 0, length)) return entryError("bad 32-bit entry point checksum");
    // The intermediate area is 0x0F bytes from 0x10; a 0x1E-byte entry point lacks its last one.
    size_t intermediate = std::min<size_t>(0x0F, ep.size() - 0x10);
    if (std::memcmp(ep.data() + 0x10, "_DMI_", 5) != 0 || !checksumOk(ep, 0x10, intermediate)) {
      return entryError("bad intermediate entry point");
    }
    info.major = ep[0x06];
    info.minor = ep[0x07];
    const std::uint16_t tableLength = load_le16(ep, 0x16).value_or(0);
    const std::uint16_t count = load_le16(ep, 0x1C).value_or(0);
    return splitTable(std::move(info), table, {.length = tableLength, .maxStructures = count});
  }
  return entryError("no _SM_, _SM3_ or _DMI_ anchor");
}

// Both files must be readable before anything is parsed; the error prefix tells which of the two
// failed.
exec::Result<SmbiosInfo> readSmbios(const Root& root) {
  auto ep = root.readFile(kSmbiosEntryPoint);
  if (!ep.ok())
    return exec::Result<SmbiosInfo>::failure("error reading SMBIOS entry data: " + ep.error());
  auto table = root.readFile(kSmbiosTable);
  if (!table.ok())
    return exec::Result<SmbiosInfo>::failure("error reading DMI data: " + table.error());
  return parseSmbios(Bytes(ep.value().begin(), ep.value().end()),
                     Bytes(table.value().begin(), table.value().end()));
}

// String numbers start at 1, and 0 means the field has no string. With two strings, 2 gives the
// second one and 3 gives "<BAD INDEX>".
std::string smbiosString(const SmbiosStructure& s, std::uint8_t number) {
  if (number == 0) return "Not Specified";
  if (number > s.strings.size()) return "<BAD INDEX>";
  return s.strings[number - 1];
}

exec::Result<std::vector<MemoryDevice>> memoryDevices(const SmbiosInfo& info) {
  using Out = exec::Result<std::vector<MemoryDevice>>;
  std::vector<MemoryDevice> devices;
  for (const SmbiosStructure& s : info.structures) {
    if (s.type != kMemoryDevice) continue;
    const Bytes& b = s.formatted;
    if (b.size() < kMinMemoryDeviceLength) {
      return Out::failure(fmt::format("memory device {:#06x}: structure of {} bytes is too short",
                                      s.handle, b.size()));
    }
    bool fits = true;
    // A field is read when it begins inside the structure; beginning inside but not fitting
    // means the structure is damaged.
    auto field = [&](size_t offset, auto& out, auto load) {
      if (offset >= b.size()) return;
      if (auto v = load(b, offset)) {
        out = *v;
      } else {
        fits = false;
      }
    };
    auto text = [&](size_t offset, std::string& out) {
      if (offset >= b.size()) return;
      out = smbiosString(s, b[offset]);
    };
    MemoryDevice d;
    field(0x04, d.arrayHandle, load_le16);   // SMBIOS type 17, offset 0x04, 2.1+
    field(0x0C, d.size, load_le16);          // 0x0C, 2.1+
    field(0x0E, d.formFactor, load_u8);      // 0x0E, 2.1+
    text(0x10, d.deviceLocator);             // 0x10, 2.1+
    field(0x12, d.memoryType, load_u8);      // 0x12, 2.1+
    field(0x13, d.typeDetail, load_le16);    // 0x13, 2.1+
    field(0x15, d.speed, load_le16);         // 0x15, 2.3+
    text(0x17, d.manufacturer);              // 0x17, 2.3+
    text(0x1A, d.partNumber);                // 0x1A, 2.3+
    field(0x1B, d.attributes, load_u8);      // 0x1B, 2.6+
    field(0x1C, d.extendedSize, load_le32);  // 0x1C, 2.7+
    d.hasExtendedSize = b.size() >= 0x20;
    field(0x20, d.configuredSpeed, load_le16);  // 0x20, 2.7+
    if (!fits) {
      return Out::failure(
          fmt::format("memory device {:#06x}: a field runs past its {} bytes", s.handle, b.size()));
    }
    devices.push_back(std::move(d));
  }
  return Out::success(std::move(devices));
}

std::string memoryTypeText(std::uint8_t code) {
  // SMBIOS type 17, offset 0x12, through SMBIOS 3.7 (HBM3); 0x15 to 0x17 are reserved.
  static constexpr std::array<const char*, 37> kTypes = {
      nullptr,        "Other",  "Unknown", "DRAM",
      "EDRAM",        "VRAM",   "SRAM",    "RAM",
      "ROM",          "Flash",  "EEPROM",  "FEPROM",
      "EPROM",        "CDRAM",  "3DRAM",   "SDRAM",
      "SGRAM",        "RDRAM",  "DDR",     "DDR2",
      "DDR2 FB-DIMM", nullptr,  nullptr,   nullptr,
      "DDR3",         "FBD2",   "DDR4",    "LPDDR",
      "LPDDR2",       "LPDDR3", "LPDDR4",  "Logical non-volatile device",
      "HBM",          "HBM2",   "DDR5",    "LPDDR5",
      "HBM3"};
  if (code < kTypes.size() && kTypes[code]) return kTypes[code];
  return fmt::format("0x{:x}", code);
}

std::string formFactorText(std::uint8_t code) {
  // SMBIOS type 17, offset 0x0E, through SMBIOS 3.7 (Die, 3.3+).
  static constexpr std::array<const char*, 17> kForms = {nullptr,   "Other",  "Unknown",
                                                         "SIMM",    "SIP",    "Chip",
                                                         "DIP",     "ZIP",    "Proprietary Card",
                                                         "DIMM",    "TSOP",   "Row of chips",
                                                         "RIMM",    "SODIMM", "SRIMM",
                                                         "FB-DIMM", "Die"};
  if (code < kForms.size() && kForms[code]) return kForms[code];
  return fmt::format("0x{:x}", code);
}

// Unlike the two codes above, this is a set of flags, and several names may be joined by spaces,
// lowest bit first: 0x2080 has bits 7 and 13 and gives "Synchronous Registered (Buffered)".
std::string typeDetailText(std::uint16_t bits) {
  static constexpr std::array<const char*, 16> kDetails = {nullptr,
                                                           "Other",
                                                           "Unknown",
                                                           "Fast-paged",
                                                           "Static column",
                                                           "Pseudo-static",
                                                           "RAMBUS",
                                                           "Synchronous",
                                                           "CMOS",
                                                           "EDO",
                                                           "Window DRAM",
                                                           "Cache DRAM",
                                                           "Non-volatile",
                                                           "Registered (Buffered)",
                                                           "Unbuffered (Unregistered)",
                                                           "LRDIMM"};
  std::string out;
  // Bit 0 has no name, and starting at 1 keeps its nullptr from being appended. A value of 0x0001
  // therefore gives "None", just as 0 does.
  for (unsigned bit = 1; bit < 16; ++bit) {
    if (!(bits & (1u << bit))) continue;
    if (!out.empty()) out += ' ';
    out += kDetails[bit];
  }
  return out.empty() ? "None" : out;
}

}  // namespace platform
