#include "platform/scsi_sense.h"

#include <fmt/format.h>

namespace platform {

std::optional<ScsiSense> decodeSense(ByteView data) {
  auto code = load_u8(data, 0);
  if (!code) return std::nullopt;
  switch (*code & 0x7F) {
    case 0x70:
    case 0x71: {
      // Fixed format: SENSE KEY in byte 2, ASC and ASCQ in bytes 12-13, which the ADDITIONAL
      // SENSE LENGTH (byte 7) must cover.
      auto extra = load_u8(data, 7);
      if (!extra || *extra < 6 || !hasRange(data, 12, 2)) return std::nullopt;
      return ScsiSense{
          .key = static_cast<std::uint8_t>(data[2] & 0x0F), .asc = data[12], .ascq = data[13]};
    }
    case 0x72:
    case 0x73:
      // Descriptor format: SENSE KEY, ASC and ASCQ in bytes 1-3.
      if (!hasRange(data, 1, 3)) return std::nullopt;
      return ScsiSense{
          .key = static_cast<std::uint8_t>(data[1] & 0x0F), .asc = data[2], .ascq = data[3]};
    default:
      return std::nullopt;
  }
}

bool isUnitAttention(ByteView sense) {
  constexpr std::uint8_t kSenseKeyUnitAttention = 0x06;
  auto s = decodeSense(sense);
  return s && s->key == kSenseKeyUnitAttention;
}

std::string describeScsiFailure(std::uint8_t opcode, ByteView sense, std::uint8_t status,
                                std::uint16_t host, std::uint16_t driver) {
  if (auto s = decodeSense(sense); s) {
    return fmt::format("SCSI command {:#04x}: sense key {:#x}, asc {:#04x}, ascq {:#04x}", opcode,
                       s->key, s->asc, s->ascq);
  }
  return fmt::format("SCSI command {:#04x}: status {:#04x}, host {:#x}, driver {:#x}", opcode,
                     status, host, driver);
}

}  // namespace platform
