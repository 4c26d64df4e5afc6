/*
 * Checks the reading of drive identity, health and temperature over the NVMe, ATA and SCSI command
 * sets. The first tests feed byte buffers to the decoders, the next compare command blocks and the
 * handling of sense data, and the last run detection and reading as a whole. Those use a fake
 * transport that answers from a FakeDrive, where a reset field makes its command fail, and that
 * notes the commands sent in a FakeLog. Detection comes first and yields a handle, on which the
 * later reads depend. Only the last test opens real paths.
 */
#include "platform/smart_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ata_commands.h"
#include "platform/fake_smart_transport.h"
#include "platform/scsi_commands.h"
#include "support/helpers.h"

namespace {

using platform::AtaAttribute;
using platform::AtaRawForm;
using platform::DriveKind;
using testsupport::ByteVec;
using testsupport::FakeDrive;
using testsupport::FakeLog;
using testsupport::fakeTransport;
using testsupport::hexFixture;

// The decoders return fields at their full width with the padding kept: 20 characters of serial
// and 40 of model for ATA and NVMe, 8 of vendor and 16 of product for SCSI. Trimming is left to
// the caller.
TEST(SmartDecoders, IdentityFieldsFromFixtures) {
  auto ata = platform::decodeAtaIdentify(hexFixture("ata-identify-ssd.hex"));
  ASSERT_TRUE(ata.ok()) << ata.error();
  EXPECT_EQ(ata->serial, "S3Z9NB0K123456A     ");
  EXPECT_EQ(ata->model, "Samsung SSD 860 EVO 500GB               ");

  // These fields have neither padding nor a terminator, so a decoder that ran on to a space or NUL
  // would take in the bytes behind them.
  auto full = platform::decodeAtaIdentify(hexFixture("ata-identify-full-width.hex"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->serial, "WD-WCC4E1234567ABCDE");
  EXPECT_EQ(full->model, "WDC WD40EFRX-68N32N0 0123456789ABCDEFGHI");

  auto nvme = platform::decodeNvmeIdentifyController(hexFixture("nvme-identify-controller.hex"));
  ASSERT_TRUE(nvme.ok()) << nvme.error();
  EXPECT_EQ(nvme->serial, "S4EWNX0R123456K     ");
  EXPECT_EQ(nvme->model, "Samsung SSD 970 EVO Plus 1TB            ");
  EXPECT_EQ(nvme->namespaces, 1u);

  auto inquiry = platform::decodeInquiry(hexFixture("inquiry-usb-bridge.hex"));
  ASSERT_TRUE(inquiry.ok()) << inquiry.error();
  // Type 0 is a direct access device, a disk; type 5 below is a CD or DVD drive.
  EXPECT_EQ(inquiry->device_type, 0);
  EXPECT_EQ(inquiry->vendor, "Seagate ");
  EXPECT_EQ(inquiry->product, "Expansion HDD   ");
  EXPECT_EQ(platform::decodeInquiry(hexFixture("inquiry-cdrom.hex"))->device_type, 5);
}

// Bytes 2 and 3 give the length of the serial, and the shorter of that length and the data wins: a
// length of 20h with two bytes behind it gives "AB", a length of 1 gives "A". A cut header counts
// as an empty serial, but another page code in byte 1 is an error.
TEST(SmartDecoders, UnitSerialNumberPage) {
  const struct {
    const char* what;
    ByteVec page;
    bool ok;
    const char* serial;
  } kCases[] = {
      {"fixture", hexFixture("vpd80.hex"), true, "  NA8F1234AB"},
      {"length beyond the data", {0x00, 0x80, 0x00, 0x20, 'A', 'B'}, true, "AB"},
      {"length shorter than the data", {0x00, 0x80, 0x00, 0x01, 'A', 'B'}, true, "A"},
      {"header only", {0x00, 0x80, 0x00, 0x00}, true, ""},
      {"too short for a header", {0x00, 0x80}, true, ""},
      {"other page", {0x00, 0x83, 0x00, 0x02, 'A', 'B'}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto serial = platform::decodeUnitSerialNumber(c.page);
    ASSERT_EQ(serial.ok(), c.ok) << serial.error();
    // A failed result has no value to look at, so the serial is compared only on success.
    if (c.ok) {
      EXPECT_EQ(*serial, c.serial);
    }
  }
}

TEST(SmartDecoders, ScsiLogPages) {
  auto pages = platform::decodeSupportedLogPages(hexFixture("scsi-log-supported-pages.hex"));
  ASSERT_TRUE(pages.ok()) << pages.error();
  // The result includes page 00h, the list itself, and keeps the drive's order.
  EXPECT_EQ(*pages, (std::vector<std::uint8_t>{0x00, 0x0D, 0x2F}));
  // PAGE LENGTH beyond what came back: the list is cut, not read past.
  EXPECT_EQ(*platform::decodeSupportedLogPages(ByteVec{0x00, 0, 0, 9, 0x00, 0x2F}),
            (std::vector<std::uint8_t>{0x00, 0x2F}));
  // One byte short of the four-byte header, so there is no complete length to go by.
  EXPECT_FALSE(platform::decodeSupportedLogPages(ByteVec{0x00, 0, 0}).ok());
  // Byte 0 has the code of another page, so its contents must not be taken for a list of pages.
  EXPECT_FALSE(platform::decodeSupportedLogPages(hexFixture("scsi-log-ie.hex")).ok());

  const struct {
    const char* what;
    // After the four-byte header come parameters: a two-byte code, a control byte, a length, then
    // the data. In the row with parameter 0000h second, the page length of 13 is 4 + 2 for the
    // parameter to skip and 4 + 3 for the wanted one, whose data are ASC 5Dh, ASCQ 01h and 40
    // degrees.
    ByteVec page;
    bool ok;
    std::uint8_t asc, ascq;
    // Empty both when the parameter ends after ASCQ and when the byte is FFh. Neither is an error,
    // because the exception codes are still good.
    std::optional<std::uint8_t> temperature;
  } kIe[] = {
      {"no exception", hexFixture("scsi-log-ie.hex"), true, 0x00, 0x00, 38},
      {"failure predicted", hexFixture("scsi-log-ie-failure.hex"), true, 0x5D, 0xFF, 38},
      {"parameter without a temperature",
       {0x2F, 0, 0, 6, 0, 0, 0x03, 2, 0x5D, 0x10},
       true,
       0x5D,
       0x10,
       std::nullopt},
      {"temperature FFh: no reading",
       {0x2F, 0, 0, 7, 0, 0, 0x03, 3, 0, 0, 0xFF},
       true,
       0,
       0,
       std::nullopt},
      {"parameter 0000h after another",
       {0x2F, 0, 0, 13, 0x00, 0x01, 0x03, 2, 0xAA, 0xBB, 0, 0, 0x03, 3, 0x5D, 0x01, 40},
       true,
       0x5D,
       0x01,
       40},
      {"parameter length of 1", {0x2F, 0, 0, 5, 0, 0, 0x03, 1, 0x5D}, false, 0, 0, std::nullopt},
      {"parameter cut by the page length",
       {0x2F, 0, 0, 5, 0, 0, 0x03, 3, 0x5D, 0x10, 38},
       false,
       0,
       0,
       std::nullopt},
      {"parameter cut by the data",
       {0x2F, 0, 0, 7, 0, 0, 0x03, 3, 0x5D},
       false,
       0,
       0,
       std::nullopt},
      {"no parameter 0000h",
       {0x2F, 0, 0, 6, 0x00, 0x01, 0x03, 2, 0x5D, 0x10},
       false,
       0,
       0,
       std::nullopt},
      {"header only", {0x2F, 0, 0, 0}, false, 0, 0, std::nullopt},
      {"short header", {0x2F, 0}, false, 0, 0, std::nullopt},
      {"another page", hexFixture("scsi-log-temperature.hex"), false, 0, 0, std::nullopt},
  };
  for (const auto& c : kIe) {
    SCOPED_TRACE(c.what);
    auto ie = platform::decodeInformationalExceptions(c.page);
    // A parameter that runs past the page length or past the data fails as a whole, so half a
    // parameter is not reported as a healthy drive.
    ASSERT_EQ(ie.ok(), c.ok) << (ie.ok() ? "" : ie.error());
    if (c.ok) {
      EXPECT_EQ(ie->asc, c.asc);
      EXPECT_EQ(ie->ascq, c.ascq);
      EXPECT_EQ(ie->temperature_c, c.temperature);
    }
  }

  const struct {
    const char* what;
    ByteVec page;
    bool ok;
    // Failure and an empty reading differ: FFh is a valid answer without a reading, while a page
    // that lacks parameter 0000h fails. The reference temperature, parameter 0001h, must not pass
    // for a measured one.
    std::optional<std::uint8_t> temperature;
  } kTemperature[] = {
      {"reading", hexFixture("scsi-log-temperature.hex"), true, 38},
      {"FFh: no reading", {0x0D, 0, 0, 6, 0, 0, 0x03, 2, 0, 0xFF}, true, std::nullopt},
      {"reference temperature alone", {0x0D, 0, 0, 6, 0, 1, 0x03, 2, 0, 65}, false, std::nullopt},
      {"parameter of one byte", {0x0D, 0, 0, 5, 0, 0, 0x03, 1, 0}, false, std::nullopt},
      {"another page", hexFixture("scsi-log-ie.hex"), false, std::nullopt},
  };
  for (const auto& c : kTemperature) {
    SCOPED_TRACE(c.what);
    auto t = platform::decodeTemperatureLogPage(c.page);
    ASSERT_EQ(t.ok(), c.ok);
    // The temperature is the second data byte, which is why a parameter of one byte fails.
    if (c.ok) {
      EXPECT_EQ(*t, c.temperature);
    }
  }
}

// Fixed format (70h, 71h) has the key in byte 2, ASC in byte 12 and ASCQ in byte 13; descriptor
// format (72h) has them in bytes 1 to 3. The additional length in byte 7 counts from byte 8, so 6
// just reaches ASCQ at byte 13, while 5 ends at byte 12 and the sense is refused even though the
// buffer is longer.
TEST(SmartDecoders, SenseDataAndFailurePrediction) {
  const struct {
    const char* what;
    ByteVec sense;
    std::optional<std::array<std::uint8_t, 3>> want;  // key, ASC, ASCQ
  } kCases[] = {
      {"fixed, no sense", hexFixture("scsi-request-sense.hex"), std::array<std::uint8_t, 3>{}},
      {"fixed, failure predicted", hexFixture("scsi-request-sense-failure.hex"),
       std::array<std::uint8_t, 3>{0x1, 0x5D, 0x10}},
      {"descriptor", {0x72, 0x06, 0x2A, 0x01, 0, 0, 0, 0}, std::array<std::uint8_t, 3>{6, 0x2A, 1}},
      {"fixed, deferred",
       {0x71, 0, 0x01, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0x5D, 0},
       std::array<std::uint8_t, 3>{1, 0x5D, 0}},
      {"fixed without ASC: additional length 5",
       {0x70, 0, 0x01, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x5D, 0x10},
       std::nullopt},
      {"fixed, cut before ASCQ", {0x70, 0, 0x01, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x5D}, std::nullopt},
      {"descriptor, cut", {0x72, 0x01, 0x5D}, std::nullopt},
      {"other response code",
       {0x7F, 0, 0x01, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x5D, 0x10},
       std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto s = platform::decodeSense(c.sense);
    // Three zeros are a valid answer, no sense, and have to stay apart from sense that does not
    // decode.
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((std::array<std::uint8_t, 3>{s->key, s->asc, s->ascq}), *c.want);
    }
  }
  // ASC 5Dh marks a predicted failure and gives a text with both codes; an empty text means there
  // is nothing to report.
  EXPECT_EQ(platform::describeFailurePrediction(0x5D, 0x10),
            "failure prediction threshold exceeded (ASC 5Dh, ASCQ 10h)");
  EXPECT_EQ(platform::describeFailurePrediction(0x0B, 0x01), "");  // a warning, not a failure
  EXPECT_EQ(platform::describeFailurePrediction(0x00, 0x00), "");
}

// Most lengths here are one byte short of what the decoder needs. The last buffer has 14 bytes,
// but its descriptor starts at byte 8 and claims 2 + 12 bytes, so it would end at 22.
TEST(SmartDecoders, ShortBuffersFailInsteadOfReadingPast) {
  ByteVec small(31, 0x20);
  EXPECT_FALSE(platform::decodeAtaIdentify(ByteVec(511)).ok());
  // The attribute table ends at 2 + 30 * 12 = 362 bytes.
  EXPECT_FALSE(platform::decodeAtaSmartData(ByteVec(361)).ok());
  EXPECT_FALSE(platform::decodeNvmeIdentifyController(ByteVec(519)).ok());
  // The namespace count takes bytes 516 to 519, so 520 bytes are just enough.
  EXPECT_TRUE(platform::decodeNvmeIdentifyController(ByteVec(520)).ok());
  // The temperature takes bytes 1 and 2, so two bytes cut it in half.
  EXPECT_FALSE(platform::decodeNvmeSmartLog(ByteVec(2)).ok());
  EXPECT_FALSE(platform::decodeInquiry(small).ok());
  EXPECT_FALSE(platform::decodeInquiry({}).ok());
  EXPECT_FALSE(platform::decodeAtaStatusSense({}).has_value());
  // A descriptor whose length runs past the sense buffer is not read.
  EXPECT_FALSE(
      platform::decodeAtaStatusSense(ByteVec{0x72, 1, 0, 0x1d, 0, 0, 0, 14, 0x09, 0x0c, 0, 0, 0, 0})
          .has_value());
}

TEST(SmartDecoders, NvmeSmartLogKelvinAndWarning) {
  auto log = platform::decodeNvmeSmartLog(hexFixture("nvme-smart-log.hex"));
  ASSERT_TRUE(log.ok());
  // The log counts in kelvin and the decoder leaves it so; the conversion, 320 - 273 = 47, shows
  // up in the generic read further down.
  EXPECT_EQ(log->temperature_k, 320);
  EXPECT_EQ(log->critical_warning, 0);
  auto warn = platform::decodeNvmeSmartLog(hexFixture("nvme-smart-log-warning.hex"));
  EXPECT_EQ(warn->critical_warning, 0x04);
  EXPECT_EQ(warn->temperature_k, 310);
}

// Builds an attribute in which only the id and the raw bytes vary, the two things that the
// temperature cases differ in.
AtaAttribute attribute(std::uint8_t id, std::array<std::uint8_t, 6> raw) {
  return AtaAttribute{.id = id, .flags = 0x22, .current = 100, .worst = 100, .raw = raw};
}

TEST(SmartDecoders, AtaTemperatureRawForms) {
  auto attributes = platform::decodeAtaSmartData(hexFixture("ata-smart-data.hex"));
  ASSERT_TRUE(attributes.ok());
  ASSERT_EQ(attributes->size(), 5u);
  EXPECT_EQ((*attributes)[1].id, 9);
  // Raw values start with the lowest byte: 13h and 54h make 5413h, which is 21523.
  EXPECT_EQ((*attributes)[1].raw[0] | (*attributes)[1].raw[1] << 8, 21523);
  EXPECT_EQ(*platform::ataTemperature(*attributes), 34u);

  // Gives id 194 another meaning than the default one, as for a drive that reports tenths of a
  // degree.
  const platform::AtaAttributeNaming kTenths[] = {
      {.id = 194, .name = "Temperature_Celsius_X10", .form = AtaRawForm::kTempTenths}};
  // Says that the raw value of id 194 is in a form that gives no temperature, which has to be an
  // error and not a guess.
  const platform::AtaAttributeNaming kOther[] = {
      {.id = 194, .name = "Temperature_Celsius", .form = AtaRawForm::kOther}};
  const struct {
    const char* what;
    std::vector<AtaAttribute> attributes;
    // Empty means that the default naming is used.
    std::span<const platform::AtaAttributeNaming> naming;
    bool ok;
    // Zero with ok set means that the drive has no temperature attribute, which is not a failure.
    // In the tenths row 423 / 10 is cut to 42. With both 190 and 194 present, the one that comes
    // first in the list decides.
    std::uint32_t want;
  } kCases[] = {
      {"min/max: lowest byte", {attribute(194, {41, 0, 18, 0, 52, 0})}, {}, true, 41},
      {"min/max: upper bytes ignored", {attribute(190, {0x2A, 0x11, 0x22, 0, 0, 0})}, {}, true, 42},
      {"tenths: lowest 16 bits / 10",
       {attribute(194, {0xA7, 0x01, 0x55, 0, 0, 0})},
       kTenths,
       true,
       42},  // 0x01A7 = 423
      {"other raw form fails", {attribute(194, {30, 0, 0, 0, 0, 0})}, kOther, false, 0},
      {"no temperature attribute", {attribute(9, {30, 0, 0, 0, 0, 0})}, {}, true, 0},
      {"first temperature attribute wins",
       {attribute(190, {33, 0, 0, 0, 0, 0}), attribute(194, {35, 0, 0, 0, 0, 0})},
       {},
       true,
       33},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The overload without a naming is called for an empty span, since passing an empty table
    // would not select the default.
    auto t = c.naming.empty() ? platform::ataTemperature(c.attributes)
                              : platform::ataTemperature(c.attributes, c.naming);
    ASSERT_EQ(t.ok(), c.ok) << t.error();
    if (c.ok) {
      EXPECT_EQ(*t, c.want);
    }
  }
}

TEST(SmartCommands, AtaPassThroughCdbAndReturnedRegisters) {
  // The last argument says whether the command returns data. Byte 1 is the protocol shifted left
  // by one: 4 for data in gives 08h, 3 for no data gives 06h.
  auto identify = platform::ataPassThrough16Cdb({.count = 1, .command = 0xEC}, true);
  EXPECT_EQ(identify, (std::array<std::uint8_t, 16>{0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                                    0, 0xEC, 0}));
  // The values 4Fh and C2h go out in the LBA registers. A healthy drive returns them unchanged,
  // and one past a threshold returns F4h and 2Ch. Byte 2 is 20h because the registers have to be
  // asked for; they come back as sense data.
  auto status = platform::ataPassThrough16Cdb(
      {.features = 0xDA, .lba_mid = 0x4F, .lba_high = 0xC2, .command = 0xB0}, false);
  EXPECT_EQ(status, (std::array<std::uint8_t, 16>{0x85, 0x06, 0x20, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0,
                                                  0xC2, 0, 0xB0, 0}));

  // Descriptor-format sense with the ATA Status Return descriptor after another descriptor.
  ByteVec descriptor = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 18,  // header
                        0x00, 0x02, 0,    0,                  // information
                        0x09, 0x0C, 0x00, 0x00, 0, 0, 0, 0,  0, 0xF4, 0, 0x2C, 0, 0x50};
  // The decoder has to step over the first descriptor, 2 + 2 bytes, to reach the one of type 09h.
  // The length in the header, 18, is those 4 bytes and the 14 of the ATA descriptor.
  auto out = platform::decodeAtaStatusSense(descriptor);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->lba_mid, 0xF4);
  EXPECT_EQ(out->lba_high, 0x2C);
  EXPECT_EQ(out->status, 0x50);
  EXPECT_EQ(platform::decodeAtaSmartStatus(*out), platform::AtaSmartStatus::kThresholdExceeded);

  // Fixed-format sense: registers in INFORMATION and COMMAND-SPECIFIC INFORMATION.
  ByteVec fixed = {0x70, 0, 0x01, 0x00, 0x50, 0x00, 0x00, 10, 0, 0xC2, 0x4F, 0, 0x00, 0x1D};
  // The status is in byte 4, and the LBA registers stand in the reverse order, high in byte 9 and
  // mid in byte 10. ASC 00h with ASCQ 1Dh marks the fields as registers.
  out = platform::decodeAtaStatusSense(fixed);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(platform::decodeAtaSmartStatus(*out), platform::AtaSmartStatus::kGood);
  fixed[13] = 0x00;  // another ASCQ: no registers in it
  EXPECT_FALSE(platform::decodeAtaStatusSense(fixed).has_value());
  // Registers of zeros match neither pair and give unknown, so a missing answer is not taken for
  // good health.
  EXPECT_EQ(platform::decodeAtaSmartStatus({}), platform::AtaSmartStatus::kUnknown);
}

TEST(SmartCommands, LogSenseAndRequestSenseCdbs) {
  // PAGE CONTROL 01b (cumulative) with page 2Fh; allocation length big-endian in bytes 7-8.
  EXPECT_EQ(platform::logSenseCdb(0x2F, 0x0400),
            (std::array<std::uint8_t, 10>{0x4D, 0, 0x6F, 0, 0, 0, 0, 0x04, 0x00, 0}));
  // The allocation length is the single byte 4, so it cannot exceed 255.
  EXPECT_EQ(platform::requestSenseCdb(252), (std::array<std::uint8_t, 6>{0x03, 0, 0, 0, 252, 0}));
}

// A drive reports each reset or changed setting once, as UNIT ATTENTION in place of the next
// command: that command is sent again, three times at most; any other sense is the answer. The
// same for SCSI commands and ATA commands through ATA PASS-THROUGH.
TEST(SmartCommands, CommandsAreSentAgainAfterAUnitAttention) {
  const ByteVec reset = testsupport::fixedSense(0x06, 0x29);    // power on or reset
  const ByteVec illegal = testsupport::fixedSense(0x05, 0x24);  // invalid field in CDB
  const ByteVec changed = testsupport::fixedSense(0x06, 0x2A);  // parameters changed
  // The name under which the fake notes a command that it answered with sense data, so the
  // expected lists count each attempt.
  const std::string kCheck = "check condition";
  const struct {
    const char* what;
    bool ata;
    // The fake hands these out one per command, in order, before it answers normally.
    std::vector<ByteVec> sense;
    // A failure reports the sense of the last attempt: after three resets the fourth buffer, 2Ah,
    // is the one named. Sense that does not decode leaves only the raw status, where 02h is CHECK
    // CONDITION.
    std::string error;  // "" when the command reads
    std::vector<std::string> commands;
  } kCases[] = {
      {"scsi, none pending", false, {}, "", {"inquiry"}},
      {"scsi, one reset", false, {reset}, "", {kCheck, "inquiry"}},
      {"scsi, three events",
       false,
       {reset, changed, reset},
       "",
       {kCheck, kCheck, kCheck, "inquiry"}},
      {"scsi, a fourth is no longer an event",
       false,
       {reset, reset, reset, changed},
       "SCSI command 0x12: sense key 0x6, asc 0x2a, ascq 0x00",
       {kCheck, kCheck, kCheck, kCheck}},
      {"scsi, another sense is not sent again",
       false,
       {illegal},
       "SCSI command 0x12: sense key 0x5, asc 0x24, ascq 0x00",
       {kCheck}},
      {"scsi, sense that does not decode",
       false,
       {ByteVec{0x00}},
       "SCSI command 0x12: status 0x02, host 0x0, driver 0x0",
       {kCheck}},
      {"ata, one reset", true, {reset}, "", {kCheck, "ata identify"}},
      {"ata, a fourth is no longer an event",
       true,
       {reset, reset, reset, reset},
       "SCSI command 0x85: sense key 0x6, asc 0x29, ascq 0x00",
       {kCheck, kCheck, kCheck, kCheck}},
      {"ata, another sense is not sent again",
       true,
       {illegal},
       "SCSI command 0x85: sense key 0x5, asc 0x24, ascq 0x00",
       {kCheck}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeDrive drive = c.ata ? testsupport::sataDrive() : testsupport::scsiDrive();
    drive.check_conditions = c.sense;
    // Shared with the transport, so the test can read what was sent.
    auto log = std::make_shared<FakeLog>();
    auto t = fakeTransport(drive, log);
    std::string error;
    if (c.ata) {
      auto identity = platform::ataIdentifyDevice(*t);
      if (identity) {
        EXPECT_FALSE(identity->model.empty());
      }
      // The error is asked for only on failure; success becomes the empty string that the table
      // expects.
      error = identity ? "" : identity.error();
    } else {
      auto inquiry = platform::scsiInquiry(*t);
      if (inquiry) {
        EXPECT_EQ(inquiry->product, "Expansion HDD   ");
      }
      error = inquiry ? "" : inquiry.error();
    }
    EXPECT_EQ(error, c.error);
    // Three repeats make four attempts at most, so a fourth event is returned as the error without
    // a fifth command.
    EXPECT_EQ(log->commands, c.commands);
  }
}

// The output registers of an ATA command: ERROR or DEVICE FAULT in the status fails it.
TEST(SmartCommands, AtaStatusErrorFailsTheCommand) {
  // 50h has neither bit set, 51h adds bit 0, ERROR, and 70h has bit 5, DEVICE FAULT.
  const struct {
    std::uint8_t status;
    bool ok;
  } kCases[] = {{0x50, true}, {0x51, false}, {0x70, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    FakeDrive drive = testsupport::sataDrive();
    drive.ata_return_status->status = c.status;
    // Set in the good row as well, which shows that the status alone decides and the error
    // register is only reported.
    drive.ata_return_status->error = 0x04;
    auto t = fakeTransport(drive);
    auto status = platform::ataSmartReturnStatus(*t);
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(status.error(),
                fmt::format("ATA command 0xb0: status {:#04x}, error 0x04", c.status));
    }
  }
}

// NVMe is tried first, then the INQUIRY data tell SATA from SCSI. A drive that says it is ATA but
// fails to identify is not passed off as SCSI, since that would hide its real kind.
TEST(SmartReader, DetectsKindsInOrder) {
  FakeDrive cdrom{.inquiry = hexFixture("inquiry-cdrom.hex")};
  FakeDrive satNoIdentify = testsupport::sataDrive();
  satNoIdentify.ata_identify.reset();
  FakeDrive nvmeBadNamespace = testsupport::nvmeDrive();
  // The controller still answers, but a namespace that fails rules NVMe out; the inquiry data set
  // next let detection go on to SCSI.
  nvmeBadNamespace.nvme_identify_namespace.reset();
  nvmeBadNamespace.inquiry = hexFixture("inquiry-usb-bridge.hex");
  // Answers both command sets, so only the order of the probes decides its kind.
  FakeDrive both = testsupport::nvmeDrive();
  both.inquiry = hexFixture("inquiry-usb-bridge.hex");
  const struct {
    const char* what;
    FakeDrive drive;
    // Empty when detection has to fail.
    std::optional<DriveKind> kind;
  } kCases[] = {
      {"nvme", testsupport::nvmeDrive(), DriveKind::kNvme},
      {"nvme before scsi", both, DriveKind::kNvme},
      {"sata", testsupport::sataDrive(), DriveKind::kSata},
      {"scsi", testsupport::scsiDrive(), DriveKind::kScsi},
      {"a failed namespace is not nvme", nvmeBadNamespace, DriveKind::kScsi},
      {"ATA vendor without identify", satNoIdentify, std::nullopt},
      {"not direct access", cdrom, std::nullopt},
      {"nothing answers", FakeDrive{}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto h = platform::detectDrive(fakeTransport(c.drive));
    ASSERT_EQ(h.ok(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(h->kind(), *c.kind);
    } else {
      // The same text in each failing row, whichever probe was the last to fail.
      EXPECT_EQ(h.error(), "unknown drive type");
    }
  }
}

TEST(SmartReader, NvmeProbesEveryReportedNamespace) {
  FakeDrive d = testsupport::nvmeDrive();
  // The count starts with its lowest byte, so this one byte is enough to raise it to 3.
  d.nvme_identify_controller->at(516) = 3;  // NN = 3
  auto log = std::make_shared<FakeLog>();
  auto h = platform::detectDrive(fakeTransport(d, log));
  ASSERT_TRUE(h.ok());
  // Namespaces count from 1. The list is compared whole, so a drive taken for NVMe must not be
  // sent SCSI commands as well.
  EXPECT_EQ(log->commands,
            (std::vector<std::string>{"nvme identify controller", "nvme identify namespace 1",
                                      "nvme identify namespace 2", "nvme identify namespace 3"}));
  h.value().close();
  // The log is shared and so can still be read after the handle is closed.
  EXPECT_TRUE(log->closed);
}

// Each drive below differs from a working one in a single answer or two, so a row shows what that
// answer decides. An unreadable temperature source fails an NVMe or SATA read, while a SATA drive
// whose health status is unreadable still gives its temperature and no failing reason.
TEST(SmartReader, GenericReadHealthAndTemperature) {
  FakeDrive nvmeWarn = testsupport::nvmeDrive();
  nvmeWarn.nvme_smart_log = hexFixture("nvme-smart-log-warning.hex");
  FakeDrive nvmeNoTemp = testsupport::nvmeDrive();
  // A log of zeros has 0 kelvin, which must come out as 0, no temperature, and not as -273.
  nvmeNoTemp.nvme_smart_log = ByteVec(512);
  FakeDrive nvmeNoLog = testsupport::nvmeDrive();
  nvmeNoLog.nvme_smart_log.reset();
  FakeDrive sataFailing = testsupport::sataDrive();
  // These two registers together say that a threshold was exceeded.
  sataFailing.ata_return_status->lba_mid = 0xF4;
  sataFailing.ata_return_status->lba_high = 0x2C;
  FakeDrive sataNoStatus = testsupport::sataDrive();
  sataNoStatus.ata_return_status.reset();
  FakeDrive sataNoData = testsupport::sataDrive();
  sataNoData.ata_smart_data.reset();
  FakeDrive sasFailing = testsupport::sasDrive();
  sasFailing.log_pages[0x2F] = hexFixture("scsi-log-ie-failure.hex");
  FakeDrive sasSenseOnly = testsupport::sasDrive();
  // Lists two pages, 00h and 0Dh. The data of page 2Fh stay in the fake, but the reader goes by
  // the list and turns to REQUEST SENSE.
  sasSenseOnly.log_pages[0x00] = ByteVec{0x00, 0, 0, 2, 0x00, 0x0D};
  FakeDrive sasSenseFailing = sasSenseOnly;
  sasSenseFailing.request_sense = hexFixture("scsi-request-sense-failure.hex");
  FakeDrive sasBadPage = testsupport::sasDrive();
  // Page 2Fh is listed but has no parameters, so its decoding fails and REQUEST SENSE has to step
  // in.
  sasBadPage.log_pages[0x2F] = ByteVec{0x2F, 0, 0, 0};
  FakeDrive sasNoTemperaturePage = testsupport::sasDrive();
  // Without page 0Dh in the list the temperature has to come from page 2Fh. Its reading is set to
  // 40, apart from the usual 38, so the result shows which page was used.
  sasNoTemperaturePage.log_pages[0x00] = ByteVec{0x00, 0, 0, 2, 0x00, 0x2F};
  sasNoTemperaturePage.log_pages[0x2F].back() = 40;  // the exceptions page's reading
  FakeDrive sasNoTemperature = sasNoTemperaturePage;
  // FFh means no reading, and with no other source left the temperature is 0.
  sasNoTemperature.log_pages[0x2F].back() = 0xFF;
  FakeDrive sasNeither = sasSenseOnly;
  // With no exceptions page listed and no sense data, nothing can tell the health of the drive,
  // and the whole read fails.
  sasNeither.request_sense.reset();
  const struct {
    const char* what;
    FakeDrive drive;
    bool ok;
    // Degrees Celsius, with 0 for a drive that gives no reading.
    std::uint32_t temperature;
    const char* text;  // the failing reason, or the error
  } kCases[] = {
      {"nvme", testsupport::nvmeDrive(), true, 47, ""},
      {"nvme critical warning", nvmeWarn, true, 37, "critical warning 0x04"},
      {"nvme without temperature", nvmeNoTemp, true, 0, ""},
      {"nvme log fails", nvmeNoLog, false, 0, "fake: nvme smart log: Inappropriate ioctl"},
      {"sata", testsupport::sataDrive(), true, 34, ""},
      {"sata threshold exceeded", sataFailing, true, 34, "SMART threshold exceeded"},
      {"sata status unreadable", sataNoStatus, true, 34, ""},
      {"sata data unreadable", sataNoData, false, 0, "fake: smart read data: aborted"},
      {"scsi without log pages", testsupport::scsiDrive(), false, 0, "os not supported"},
      {"sas", testsupport::sasDrive(), true, 38, ""},
      {"sas failure predicted", sasFailing, true, 38,
       "failure prediction threshold exceeded (ASC 5Dh, ASCQ FFh)"},
      {"sas without the exceptions page: request sense", sasSenseOnly, true, 38, ""},
      {"sas request sense reports the failure", sasSenseFailing, true, 38,
       "failure prediction threshold exceeded (ASC 5Dh, ASCQ 10h)"},
      {"sas exceptions page unreadable: request sense", sasBadPage, true, 38, ""},
      {"sas without the temperature page: the exceptions reading", sasNoTemperaturePage, true, 40,
       ""},
      {"sas without a temperature", sasNoTemperature, true, 0, ""},
      {"sas answering neither", sasNeither, false, 0, "os not supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto h = platform::detectDrive(fakeTransport(c.drive));
    ASSERT_TRUE(h.ok());
    auto r = platform::readGenericAttributes(h.value());
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->temperature_c, c.temperature);
      // A failing drive is still a successful read: the reason goes into the result, and an empty
      // one means that no failure was reported.
      EXPECT_EQ(r->failing, c.text);
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

// Only listed pages are asked for, and REQUEST SENSE only of a drive that has log pages but no
// exceptions page: a drive without log pages would answer it "no sense" whatever its state.
TEST(SmartReader, ScsiHealthAsksWhatTheDriveLists) {
  FakeDrive senseOnly = testsupport::sasDrive();
  // The list names only itself, so neither health nor temperature has a page of its own.
  senseOnly.log_pages[0x00] = ByteVec{0x00, 0, 0, 1, 0x00};
  FakeDrive noLogPages = testsupport::sasDrive();
  // Even page 00h fails now, and reading has to stop after that one command.
  noLogPages.log_pages.clear();
  const struct {
    const char* what;
    FakeDrive drive;
    std::vector<std::string> commands;
  } kCases[] = {
      {"sas", testsupport::sasDrive(), {"log sense 00h", "log sense 2Fh", "log sense 0Dh"}},
      {"log pages without 2Fh or 0Dh", senseOnly, {"log sense 00h", "request sense"}},
      {"no log pages", noLogPages, {"log sense 00h"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<FakeLog>();
    auto h = platform::detectDrive(fakeTransport(c.drive, log));
    ASSERT_TRUE(h.ok());
    // Detection has sent commands of its own; clearing them leaves only those of the read.
    log->commands.clear();
    (void)platform::readGenericAttributes(h.value());
    // The result of the read is ignored because the drive without log pages is expected to fail;
    // only the commands and their order count here.
    EXPECT_EQ(log->commands, c.commands);
  }
}

// Each identity call answers only for its own kind of drive; on another kind it returns an error.
TEST(SmartReader, IdentityCallsCheckTheKind) {
  auto h = platform::detectDrive(fakeTransport(testsupport::scsiDrive()));
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(platform::sataIdentify(h.value()).ok());
  EXPECT_FALSE(platform::nvmeIdentify(h.value()).ok());
  EXPECT_EQ(platform::scsiInquiryData(h.value())->product, "Expansion HDD   ");
  // The leading spaces belong to the page and are kept.
  EXPECT_EQ(*platform::scsiSerialNumber(h.value()), "  NA8F1234AB");

  FakeDrive noPage = testsupport::scsiDrive();
  noPage.vpd80.reset();
  // The missing serial page does not stop detection, which needs only the inquiry data.
  auto h2 = platform::detectDrive(fakeTransport(noPage));
  auto serial = platform::scsiSerialNumber(h2.value());
  ASSERT_TRUE(serial.ok());  // an unreadable page is an empty serial, not an error
  EXPECT_EQ(*serial, "");
}

// Real paths on this machine: nothing here is a drive that speaks one of the command sets.
TEST(SmartReader, RealPathsThatAreNotDrives) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "file", "not a disk");
  // An ordinary file exists and can be opened, so it has to be refused for its type.
  EXPECT_NE(platform::openLinuxTransport(dir / "file").error().find("not a block device"),
            std::string::npos);
  // A character device is not enough either.
  EXPECT_NE(platform::openLinuxTransport("/dev/null").error().find("not a block device"),
            std::string::npos);
  EXPECT_NE(platform::openLinuxTransport(dir / "missing").error().find("No such file"),
            std::string::npos);
  // The first two are block devices on machines that have them, yet they answer none of the three
  // command sets.
  for (const char* path : {"/dev/vda", "/dev/zram0", "/dev/null", "/nonexistent"}) {
    SCOPED_TRACE(path);
    // Only absent paths under /dev are skipped; the missing path outside it still has to be tried.
    if (std::string(path).starts_with("/dev/") && access(path, F_OK) != 0) {
      continue;  // not on this machine
    }
    auto h = platform::openSmartDevice(path);
    ASSERT_FALSE(h.ok());
    // This call gives one text for a missing path, a wrong file type and a device that does not
    // answer; the detailed reason comes from openLinuxTransport.
    EXPECT_EQ(h.error(), "unknown drive type");
  }
}

}  // namespace
