/*
 * Checks the SMBIOS reader and memory device decoder against tables assembled in memory by the
 * builder, so no firmware of the host machine is involved. Structures are serialised into a table,
 * an entry point with matching size and checksums is generated for it, and both go to parseSmbios
 * or, through files under a temporary root, to readSmbios. The damage cases start from well-formed
 * bytes and alter them, and compare the complete error text. Memory device tests pass the parsed
 * result on to memoryDevices, while the code-to-text functions are called directly with raw
 * values.
 */
#include "platform/smbios.h"

#include <gtest/gtest.h>

#include "platform/smbios_builder.h"
#include "support/helpers.h"

namespace {

using namespace smbiostest;
using platform::parseSmbios;

// Four structures in fixed order: types 0, 16, 17 and 127. Other tests depend on this layout. The
// first takes 24 formatted bytes, 22 and 7 bytes for its two terminated strings and one closing
// zero, 54 in all, so the type 16 structure begins at offset 0x36. Changing either string moves
// that offset and the error text that quotes it.
Table sampleTable() {
  Structure bios = header(0, 0x18, 0x0000);
  bios.formatted[0x04] = addString(bios, "Example Firmware Inc.");
  bios.formatted[0x05] = addString(bios, "1.2.3 ");  // trailing blank kept
  return table(
      {bios, type16({}), type17({.size = 0x4000, .manufacturer = "Samsung"}), endOfTable()});
}

// The 32-bit entry point as some SMBIOS 2.1 firmware publishes it: 0x1E bytes, so the
// intermediate area at 0x10 lacks its last (BCD revision) byte.
Bytes entryPoint32Short(const Table& t) {
  Bytes ep = entryPoint32(t, 2, 1);
  // Drops the byte at 0x1E, which entryPoint32 had included in both checksums; the length byte and
  // both sums therefore have to be redone for the shorter size.
  ep.resize(0x1E);
  ep[0x05] = 0x1E;
  // The inner sum comes first because its byte at 0x15 lies inside the range of the outer one; in
  // the reverse order the outer sum would no longer come to 0.
  checksum(ep, 0x10, 0x0E, 0x15);
  checksum(ep, 0, 0x1E, 0x04);
  ep.shrink_to_fit();  // exactly sized, as read from the file
  return ep;
}

// The same table is read through four kinds of entry point and must give identical structures;
// only the version text differs. The third version number comes from the 64-bit form's docrev and
// is 0 for the others. The legacy form packs its revision in one byte, so 0x21 reads as 2.1.
TEST(SmbiosReader, ReadsBothEntryPointsAndSplitsStructures) {
  Table t = sampleTable();
  const struct {
    const char* name;
    Bytes ep;
    std::string text;
  } kCases[] = {
      {.name = "32-bit", .ep = entryPoint32(t, 2, 8), .text = "SMBIOS 2.8.0 (4 tables)"},
      {.name = "64-bit", .ep = entryPoint64(t, 3, 2, 1), .text = "SMBIOS 3.2.1 (4 tables)"},
      {.name = "32-bit of 0x1E bytes",
       .ep = entryPoint32Short(t),
       .text = "SMBIOS 2.1.0 (4 tables)"},
      {.name = "legacy DMI alone",
       .ep = entryPointLegacy(t, 0x21),
       .text = "SMBIOS 2.1.0 (4 tables)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto info = parseSmbios(c.ep, t.bytes);
    // The ASSERT checks guard the accesses below them: a failed parse has no structures to look
    // at, and indexes up to 3 need all four. A failure here ends the whole test, so later cases do
    // not run.
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->text(), c.text);
    ASSERT_EQ(info->structures.size(), 4u);
    const auto& bios = info->structures[0];
    EXPECT_EQ(bios.type, 0);
    EXPECT_EQ(bios.length, 0x18);
    // The formatted area includes the four header bytes, so its size equals the length byte.
    EXPECT_EQ(bios.formatted.size(), 0x18u);
    EXPECT_EQ(bios.strings, (std::vector<std::string>{"Example Firmware Inc.", "1.2.3 "}));
    EXPECT_EQ(info->structures[1].type, 16);
    // A structure without strings is stored as two zero bytes after its formatted area; that must
    // give an empty list, not one empty string.
    EXPECT_TRUE(info->structures[1].strings.empty());
    EXPECT_EQ(info->structures[2].handle, 0x1100);
    EXPECT_EQ(info->structures[3].type, 127);
  }
}

TEST(SmbiosReader, StopsAtTheStructureCountOrTheEndMarker) {
  Table t = sampleTable();
  Bytes trailing = t.bytes;
  trailing.insert(trailing.end(), {0xFF, 0xFF, 0xFF, 0xFF});  // garbage after the end marker
  Table counted = t;
  counted.count = 2;  // a 32-bit entry point may count fewer structures than the table holds
  // The 64-bit entry point holds no structure count, so type 127 is what ends the walk. Read as a
  // structure, the four 0xFF bytes would claim a length of 255 and run past the table.
  auto byMarker = parseSmbios(entryPoint64(t), trailing);
  ASSERT_TRUE(byMarker.ok()) << byMarker.error();
  EXPECT_EQ(byMarker->structures.size(), 4u);
  // Here the table size still covers all four structures, so only the count of 2 can end the walk
  // early, before the end marker is reached.
  auto byCount = parseSmbios(entryPoint32(counted), t.bytes);
  ASSERT_TRUE(byCount.ok()) << byCount.error();
  EXPECT_EQ(byCount->structures.size(), 2u);
}

TEST(SmbiosReader, DamageGivesTheReadersErrorText) {
  Table t = sampleTable();
  Bytes badChecksum = entryPoint32(t);
  // Flipping one bit without redoing the checksum changes the byte sum by 1, so it is no longer 0.
  // The anchor stays intact, which gets the data as far as the checksum test.
  badChecksum[0x06] ^= 1;
  Bytes badAnchor = entryPoint64(t);
  badAnchor[0] = 'X';
  Bytes badLegacy = entryPointLegacy(t);
  badLegacy[0x0E] ^= 1;
  Bytes badIntermediate = entryPoint32(t);
  badIntermediate[0x10] = 'X';
  // With the outer sum made valid again, the reader gets past it and has to reject the inner area
  // itself.
  checksum(badIntermediate, 0, 0x1F, 0x04);  // only the inner anchor is wrong
  Bytes zeroLength = t.bytes;
  zeroLength[1] = 2;  // a structure can never be shorter than its header
  // Type 16 starts at 0x36 and is 0x17 bytes long, so it would end at 0x4D; the cut at 0x40 leaves
  // only 10 of its bytes.
  Bytes cut(t.bytes.begin(), t.bytes.begin() + 0x40);  // the type 16 structure is cut short
  Bytes noTerminator = table({header(1, 8, 1)}).bytes;
  // A structure with no strings ends in two zeros. Replacing the second leaves 0, 'x', 'y' after
  // the 8 formatted bytes, so the double zero that closes a string set never appears.
  noTerminator.back() = 'x';
  noTerminator.push_back('y');  // strings never end
  const struct {
    const char* name;
    Bytes ep;
    Bytes dmi;
    std::string error;
  } kCases[] = {
      {.name = "no anchor",
       .ep = badAnchor,
       .dmi = t.bytes,
       .error = "error parsing entry point structure: no _SM_, _SM3_ or _DMI_ anchor"},
      {.name = "checksum",
       .ep = badChecksum,
       .dmi = t.bytes,
       .error = "error parsing entry point structure: bad 32-bit entry point checksum"},
      {.name = "intermediate anchor",
       .ep = badIntermediate,
       .dmi = t.bytes,
       .error = "error parsing entry point structure: bad intermediate entry point"},
      {.name = "legacy checksum",
       .ep = badLegacy,
       .dmi = t.bytes,
       .error = "error parsing entry point structure: bad legacy entry point checksum"},
      {.name = "legacy entry point cut short",
       .ep = Bytes(badLegacy.begin(), badLegacy.begin() + 14),
       .dmi = t.bytes,
       .error = "error parsing entry point structure: legacy entry point shorter than 15 bytes"},
      {.name = "short entry point",
       .ep = Bytes{'_', 'S', 'M', '3', '_', 0},
       .dmi = t.bytes,
       .error = "error parsing entry point structure: 64-bit entry point shorter than 24 bytes"},
      {.name = "structure length below 4",
       .ep = entryPoint64(t),
       .dmi = zeroLength,
       .error = "error reading DMI data: structure at offset 0x0 has length 2"},
      {.name = "table cut inside a structure",
       .ep = entryPoint64(t),
       .dmi = cut,
       .error = "error reading DMI data: structure at offset 0x36 runs past the table end"},
      {.name = "strings never terminated",
       .ep = entryPoint64(t),
       .dmi = noTerminator,
       .error =
           "error reading DMI data: strings of structure at offset 0x0 run past the table end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto info = parseSmbios(c.ep, c.dmi);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), c.error);
  }
}

// The root is filled in steps: nothing, then the entry point alone, then both files. The first two
// errors show that the entry point is read before the table.
TEST(SmbiosReader, MissingFilesNameTheStep) {
  testsupport::TempDir dir;
  auto none = platform::readSmbios(platform::Root(dir.path()));
  ASSERT_FALSE(none.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; whatever follows
  // "open " is left unchecked.
  EXPECT_EQ(none.error().rfind("error reading SMBIOS entry data: open ", 0), 0u) << none.error();

  Table t = sampleTable();
  testsupport::writeFile(dir / "sys/firmware/dmi/tables/smbios_entry_point", text(entryPoint64(t)));
  auto noTable = platform::readSmbios(platform::Root(dir.path()));
  ASSERT_FALSE(noTable.ok());
  EXPECT_EQ(noTable.error().rfind("error reading DMI data: open ", 0), 0u) << noTable.error();

  writeRoot(dir.path(), entryPoint64(t), t.bytes);
  auto good = platform::readSmbios(platform::Root(dir.path()));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->text(), "SMBIOS 3.2.0 (4 tables)");
}

// Parses a list of structures for the decoder tests. The 64-bit entry point carries no count, so
// callers finish their list with endOfTable(). EXPECT is used because ASSERT cannot return from a
// function with a result; after a failed parse the caller gets an empty SmbiosInfo.
platform::SmbiosInfo infoOf(const std::vector<Structure>& structures) {
  Table t = table(structures);
  auto info = parseSmbios(entryPoint64(t), t.bytes);
  EXPECT_TRUE(info.ok()) << info.error();
  return info.ok() ? info.value() : platform::SmbiosInfo{};
}

// Values must come back raw: size 0x7FFF is not replaced by the extended size, bit 31 of the
// extended size is kept, and the part number keeps its trailing blanks. The type 16 structure is
// passed over, leaving two devices.
TEST(SmbiosMemoryDevices, DecodesEveryFieldInTableOrder) {
  auto info = infoOf({type16({}),
                      type17({.handle = 0x1100,
                              .size = 0x7FFF,
                              .formFactor = 13,
                              .locator = "ChannelA-DIMM0",
                              .type = 34,
                              .typeDetail = 0x4080,
                              .speed = 4800,
                              .manufacturer = "Micron",
                              .serial = "0000",
                              .partNumber = "MTC8C1084S1SC48BA1  ",
                              .attributes = 0x01,
                              .extendedSize = 0x80008000,
                              .configuredSpeed = 4400}),
                      type17({.handle = 0x1101, .locator = "ChannelB-DIMM0", .locatorIndex = 0}),
                      endOfTable()});
  auto devices = platform::memoryDevices(info);
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_EQ(devices->size(), 2u);
  const platform::MemoryDevice& d = (*devices)[0];
  EXPECT_EQ(d.size, 0x7FFF);
  EXPECT_EQ(d.formFactor, 13);
  EXPECT_EQ(d.deviceLocator, "ChannelA-DIMM0");
  EXPECT_EQ(d.memoryType, 34);
  EXPECT_EQ(d.typeDetail, 0x4080);
  EXPECT_EQ(d.speed, 4800);
  EXPECT_EQ(d.manufacturer, "Micron");
  EXPECT_EQ(d.partNumber, "MTC8C1084S1SC48BA1  ");
  EXPECT_EQ(d.attributes, 0x01);
  EXPECT_EQ(d.extendedSize, 0x80008000u);
  EXPECT_EQ(d.configuredSpeed, 4400);
  // String number 0 means no string, even though locatorIndex leaves "ChannelB-DIMM0" itself in
  // the string set. The manufacturer gets 0 because its text is empty.
  EXPECT_EQ((*devices)[1].deviceLocator, "Not Specified");
  EXPECT_EQ((*devices)[1].manufacturer, "Not Specified");
}

TEST(SmbiosMemoryDevices, ShortStructuresAndBadStringNumbers) {
  // Expected values default to a failure with zero or empty fields. An empty text means the
  // structure ends before the string number; "Not Specified" means the number is there and is 0.
  // So the 21-byte case expects speed 0 although the Device default is 3200.
  const struct {
    const char* name;
    Device device;
    bool ok = false;
    std::uint16_t speed = 0;
    std::string manufacturer{};
    std::string partNumber{};
    std::uint16_t configured = 0;
  } kCases[] = {
      // SMBIOS 2.1 layout: ends after the type detail word; later fields stay 0 or empty.
      {.name = "21 bytes", .device = {.size = 0x4000, .length = 21}, .ok = true},
      // The speed word begins at 21 but does not fit in 22 bytes: damaged.
      {.name = "22 bytes", .device = {.length = 22}, .ok = false},
      {.name = "20 bytes", .device = {.length = 20}, .ok = false},
      {.name = "2.3 layout",
       .device =
           {.speed = 2400, .manufacturer = "Kingston", .partNumber = "KF432C16", .length = 27},
       .ok = true,
       .speed = 2400,
       .manufacturer = "Kingston",
       .partNumber = "KF432C16"},
      // 2.7 layout ends after the configured speed; the extended size is read.
      {.name = "2.7 layout",
       .device = {.manufacturer = "Kingston", .configuredSpeed = 3200, .length = 34},
       .ok = true,
       .speed = 3200,
       .manufacturer = "Kingston",
       .partNumber = "Not Specified",
       .configured = 3200},
      {.name = "configured speed cut in half", .device = {.length = 33}, .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto devices = platform::memoryDevices(infoOf({type17(c.device), endOfTable()}));
    ASSERT_EQ(devices.ok(), c.ok) << devices.error();
    if (!c.ok) {
      // The error has to name the damaged device by its handle, here the Device default 0x1100.
      EXPECT_NE(devices.error().find("memory device 0x1100"), std::string::npos);
      continue;
    }
    ASSERT_EQ(devices->size(), 1u);
    const auto& d = (*devices)[0];
    EXPECT_EQ(d.deviceLocator, "DIMM 0");
    EXPECT_EQ(d.speed, c.speed);
    EXPECT_EQ(d.manufacturer, c.manufacturer);
    EXPECT_EQ(d.partNumber, c.partNumber);
    EXPECT_EQ(d.configuredSpeed, c.configured);
  }

  // The set holds just two strings, the default locator and bank, so number 9 points past it.
  // Unlike a word cut in half, this gives a placeholder text and decoding still succeeds.
  Structure bad = type17({.locatorIndex = 9});
  auto devices = platform::memoryDevices(infoOf({bad, endOfTable()}));
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ((*devices)[0].deviceLocator, "<BAD INDEX>");
}

// Codes without a name are printed as lowercase hex without padding, so 26 as a form factor gives
// "0x1a". The list includes values next to the named ranges, such as 16 and 17 for form factors
// and 36 and 37 for memory types.
TEST(SmbiosMemoryDevices, CodeTexts) {
  const struct {
    std::uint8_t code;
    const char* type;
    const char* form;
  } kCodes[] = {
      {.code = 0, .type = "0x0", .form = "0x0"},
      {.code = 1, .type = "Other", .form = "Other"},
      {.code = 9, .type = "Flash", .form = "DIMM"},
      {.code = 13, .type = "CDRAM", .form = "SODIMM"},
      {.code = 15, .type = "SDRAM", .form = "FB-DIMM"},
      {.code = 16, .type = "SGRAM", .form = "Die"},
      {.code = 17, .type = "RDRAM", .form = "0x11"},
      {.code = 20, .type = "DDR2 FB-DIMM", .form = "0x14"},
      {.code = 21, .type = "0x15", .form = "0x15"},
      {.code = 24, .type = "DDR3", .form = "0x18"},
      {.code = 26, .type = "DDR4", .form = "0x1a"},
      {.code = 31, .type = "Logical non-volatile device", .form = "0x1f"},
      {.code = 32, .type = "HBM", .form = "0x20"},
      {.code = 33, .type = "HBM2", .form = "0x21"},
      {.code = 34, .type = "DDR5", .form = "0x22"},
      {.code = 35, .type = "LPDDR5", .form = "0x23"},
      {.code = 36, .type = "HBM3", .form = "0x24"},
      {.code = 37, .type = "0x25", .form = "0x25"},
      {.code = 255, .type = "0xff", .form = "0xff"},
  };
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(platform::memoryTypeText(c.code), c.type);
    EXPECT_EQ(platform::formFactorText(c.code), c.form);
  }
  // Names of the set bits are joined by a space, lowest bit first: 0x4080 has bits 7 and 14,
  // giving "Synchronous" and then "Unbuffered (Unregistered)". Bit 0 adds nothing, so 0x1001 reads
  // the same as 0x1000 would.
  const struct {
    std::uint16_t bits;
    const char* text;
  } kDetails[] = {
      {.bits = 0, .text = "None"},
      {.bits = 0x0001, .text = "None"},  // bit 0 is reserved
      {.bits = 0x4080, .text = "Synchronous Unbuffered (Unregistered)"},
      {.bits = 0x2080, .text = "Synchronous Registered (Buffered)"},
      {.bits = 0x0002, .text = "Other"},
      {.bits = 0x8010, .text = "Static column LRDIMM"},
      {.bits = 0x1001, .text = "Non-volatile"},
  };
  for (const auto& c : kDetails) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(platform::typeDetailText(c.bits), c.text);
  }
}

}  // namespace
