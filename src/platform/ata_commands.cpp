#include "platform/ata_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "exec/debug_log.h"
#include "platform/scsi_sense.h"

namespace platform {
namespace {

constexpr std::uint8_t kProtocolNonData = 3;
constexpr std::uint8_t kProtocolPioDataIn = 4;

constexpr std::uint8_t kCmdIdentifyDevice = 0xEC;
constexpr std::uint8_t kCmdSmart = 0xB0;
constexpr std::uint8_t kSmartReadData = 0xD0;
constexpr std::uint8_t kSmartReturnStatus = 0xDA;
// SMART commands carry this signature in LBA mid/high (ACS-3, 7.48.1).
constexpr std::uint8_t kSmartLbaMid = 0x4F;
constexpr std::uint8_t kSmartLbaHigh = 0xC2;
// SMART RETURN STATUS: threshold exceeded (ACS-3, 7.48.9.4).
constexpr std::uint8_t kSmartFailLbaMid = 0xF4;
constexpr std::uint8_t kSmartFailLbaHigh = 0x2C;
// ATA status register bits (ACS-3, 6.2.11): ERROR and DEVICE FAULT.
constexpr std::uint8_t kAtaStatusErr = 0x01;
constexpr std::uint8_t kAtaStatusDf = 0x20;

// Sends one ATA command and gives its output registers (all zero when the drive returned none),
// sent again after a UNIT ATTENTION. Fails on any other SCSI error without registers, or an ATA
// error.
exec::Result<AtaOutput> sendAta(SmartTransport& t, const AtaTaskfile& tf,
                                std::span<std::uint8_t> data) {
  using R = exec::Result<AtaOutput>;
  for (int resent = 0;; ++resent) {
    auto reply = t.ataPassThrough(tf, data);
    if (!reply) return R::failure(reply.error());
    const ScsiReply& scsi = reply->scsi;
    if (!scsi.completed && !reply->registers) {
      const std::string why =
          describeScsiFailure(kAtaPassThrough16, scsi.sense, scsi.status, scsi.host, scsi.driver);
      if (!isUnitAttention(scsi.sense) || resent == kUnitAttentionResends) {
        return R::failure(why);
      }
      exec::debugf("SMART SCSI opcode {:#04x} : {}, commande renvoyée", kAtaPassThrough16, why);
      continue;
    }
    const AtaOutput out = reply->registers.value_or(AtaOutput{});
    if (out.status & (kAtaStatusErr | kAtaStatusDf)) {
      return R::failure(fmt::format("ATA command {:#04x}: status {:#04x}, error {:#04x}",
                                    tf.command, out.status, out.error));
    }
    return R::success(out);
  }
}

// ATA strings hold two characters per 16-bit word, the first one in the high byte.
std::optional<std::string> ataString(ByteView data, std::size_t firstWord, std::size_t words) {
  if (!hasRange(data, firstWord * 2, words * 2)) return std::nullopt;
  std::string s;
  for (std::size_t w = firstWord; w < firstWord + words; ++w) {
    auto word = *load_le16(data, w * 2);
    for (char c : {static_cast<char>(word >> 8), static_cast<char>(word & 0xFF)}) {
      if (c != '\0') s.push_back(c);
    }
  }
  return s;
}

constexpr AtaAttributeNaming kDefaultNaming[] = {
    {.id = 190, .name = "Airflow_Temperature_Cel", .form = AtaRawForm::kTempMinMax},
    {.id = 194, .name = "Temperature_Celsius", .form = AtaRawForm::kTempMinMax},
};

}  // namespace

std::array<std::uint8_t, 16> ataPassThrough16Cdb(const AtaTaskfile& tf, bool dataIn) {
  std::array<std::uint8_t, 16> cdb{};
  cdb[0] = kAtaPassThrough16;
  // Byte 1: MULTIPLE_COUNT 7:5, PROTOCOL 4:1, EXTEND 0 (28-bit command).
  cdb[1] = static_cast<std::uint8_t>((dataIn ? kProtocolPioDataIn : kProtocolNonData) << 1);
  // Byte 2: OFF_LINE 7:6, CK_COND 5, T_TYPE 4, T_DIR 3, BYTE_BLOCK 2, T_LENGTH 1:0.
  // Data-in: from the device, counted in blocks, length in the COUNT field (T_LENGTH 10b).
  // Non-data: CK_COND so that the registers come back in the sense data.
  cdb[2] = dataIn ? 0x0E : 0x20;
  cdb[4] = tf.features;   // FEATURES 7:0
  cdb[6] = tf.count;      // COUNT 7:0
  cdb[8] = tf.lba_low;    // LBA 7:0
  cdb[10] = tf.lba_mid;   // LBA 15:8
  cdb[12] = tf.lba_high;  // LBA 23:16
  cdb[13] = tf.device;
  cdb[14] = tf.command;
  return cdb;
}

std::optional<AtaOutput> decodeAtaStatusSense(ByteView sense) {
  auto code = load_u8(sense, 0);
  if (!code) return std::nullopt;
  std::uint8_t responseCode = *code & 0x7F;
  if (responseCode == 0x72 || responseCode == 0x73) {
    // Descriptor format: descriptors from byte 8, ADDITIONAL SENSE LENGTH in byte 7.
    auto additional = load_u8(sense, 7);
    if (!additional) return std::nullopt;
    std::size_t end = std::min<std::size_t>(sense.size(), 8 + *additional);
    for (std::size_t off = 8; off + 2 <= end;) {
      std::uint8_t type = sense[off];
      std::size_t len = 2 + sense[off + 1];
      // ATA Status Return descriptor: code 09h, additional length 0Ch.
      if (type == 0x09 && off + 14 <= end) {
        return AtaOutput{.returned = true,
                         .error = sense[off + 3],
                         .count = sense[off + 5],      // COUNT 7:0
                         .lba_low = sense[off + 7],    // LBA 7:0
                         .lba_mid = sense[off + 9],    // LBA 15:8
                         .lba_high = sense[off + 11],  // LBA 23:16
                         .device = sense[off + 12],
                         .status = sense[off + 13]};
      }
      off += len;
    }
    return std::nullopt;
  }
  if (responseCode == 0x70 || responseCode == 0x71) {
    // Fixed format: ASC/ASCQ in bytes 12/13 must say "ATA pass through information available";
    // INFORMATION (bytes 3-6) holds ERROR, STATUS, DEVICE, COUNT 7:0 and COMMAND-SPECIFIC
    // INFORMATION (bytes 8-11) LBA 23:16, 15:8, 7:0 in bytes 9-11.
    if (!hasRange(sense, 0, 14) || sense[12] != 0x00 || sense[13] != 0x1D) return std::nullopt;
    return AtaOutput{.returned = true,
                     .error = sense[3],
                     .count = sense[6],
                     .lba_low = sense[11],
                     .lba_mid = sense[10],
                     .lba_high = sense[9],
                     .device = sense[5],
                     .status = sense[4]};
  }
  return std::nullopt;
}

exec::Result<AtaIdentity> decodeAtaIdentify(ByteView data) {
  if (data.size() < kAtaSectorSize) {
    return exec::Result<AtaIdentity>::failure(
        fmt::format("ATA IDENTIFY DEVICE: short data ({} bytes)", data.size()));
  }
  // ATA IDENTIFY DEVICE, words 10-19 (serial number) and words 27-46 (model number).
  return exec::Result<AtaIdentity>::success(
      AtaIdentity{.serial = *ataString(data, 10, 10), .model = *ataString(data, 27, 20)});
}

exec::Result<std::vector<AtaAttribute>> decodeAtaSmartData(ByteView data) {
  using R = exec::Result<std::vector<AtaAttribute>>;
  if (data.size() < kAtaSectorSize) {
    return R::failure(fmt::format("ATA SMART READ DATA: short data ({} bytes)", data.size()));
  }
  // ByteView 2-361: 30 attribute entries of 12 bytes: id (0), flags (1-2), current value (3),
  // worst value (4), raw value (5-10), reserved (11).
  std::vector<AtaAttribute> attributes;
  for (std::size_t i = 0; i < 30; ++i) {
    std::size_t off = 2 + i * 12;
    if (data[off] == 0) continue;
    AtaAttribute a{.id = data[off],
                   .flags = *load_le16(data, off + 1),
                   .current = data[off + 3],
                   .worst = data[off + 4]};
    for (std::size_t b = 0; b < 6; ++b) a.raw[b] = data[off + 5 + b];
    attributes.push_back(a);
  }
  return R::success(std::move(attributes));
}

std::span<const AtaAttributeNaming> defaultAtaTemperatureNaming() { return kDefaultNaming; }

exec::Result<std::uint32_t> ataTemperature(const std::vector<AtaAttribute>& attributes,
                                           std::span<const AtaAttributeNaming> naming) {
  using R = exec::Result<std::uint32_t>;
  for (const AtaAttribute& a : attributes) {
    for (const AtaAttributeNaming& n : naming) {
      if (n.id != a.id) continue;
      switch (n.form) {
        case AtaRawForm::kTempMinMax:
          return R::success(a.raw[0]);
        case AtaRawForm::kTempTenths:
          return R::success(static_cast<std::uint32_t>(a.raw[0] | a.raw[1] << 8) / 10);
        case AtaRawForm::kOther:
          return R::failure(
              fmt::format("attribute {} {}: raw value is not a temperature", a.id, n.name));
      }
    }
  }
  return R::success(0);
}

AtaSmartStatus decodeAtaSmartStatus(const AtaOutput& out) {
  if (!out.returned) return AtaSmartStatus::kUnknown;
  if (out.lba_mid == kSmartLbaMid && out.lba_high == kSmartLbaHigh) return AtaSmartStatus::kGood;
  if (out.lba_mid == kSmartFailLbaMid && out.lba_high == kSmartFailLbaHigh) {
    return AtaSmartStatus::kThresholdExceeded;
  }
  return AtaSmartStatus::kUnknown;
}

exec::Result<AtaIdentity> ataIdentifyDevice(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kAtaSectorSize);
  auto out = sendAta(t, {.count = 1, .command = kCmdIdentifyDevice}, buf);
  if (!out) return exec::Result<AtaIdentity>::failure(out.error());
  return decodeAtaIdentify(buf);
}

exec::Result<std::vector<AtaAttribute>> ataSmartReadData(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kAtaSectorSize);
  auto out = sendAta(t,
                     {.features = kSmartReadData,
                      .count = 1,
                      .lba_mid = kSmartLbaMid,
                      .lba_high = kSmartLbaHigh,
                      .command = kCmdSmart},
                     buf);
  if (!out) return exec::Result<std::vector<AtaAttribute>>::failure(out.error());
  return decodeAtaSmartData(buf);
}

exec::Result<AtaSmartStatus> ataSmartReturnStatus(SmartTransport& t) {
  auto out = sendAta(t,
                     {.features = kSmartReturnStatus,
                      .lba_mid = kSmartLbaMid,
                      .lba_high = kSmartLbaHigh,
                      .command = kCmdSmart},
                     {});
  if (!out) return exec::Result<AtaSmartStatus>::failure(out.error());
  return exec::Result<AtaSmartStatus>::success(decodeAtaSmartStatus(*out));
}

}  // namespace platform
