#include "platform/scsi_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kVpdUnitSerialNumber = 0x80;
constexpr std::uint16_t kInquiryLength = 96;
constexpr std::uint16_t kVpdLength = 252;

}  // namespace

std::array<std::uint8_t, 6> inquiryCdb(bool vpd, std::uint8_t page, std::uint16_t length) {
  // Byte 1 bit 0: EVPD; byte 2: PAGE CODE; bytes 3-4: ALLOCATION LENGTH (big-endian).
  return {kOpInquiry,
          static_cast<std::uint8_t>(vpd ? 1 : 0),
          vpd ? page : std::uint8_t{0},
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length & 0xFF),
          0};
}

exec::Result<ScsiInquiry> decodeInquiry(ByteView data) {
  auto type = load_u8(data, 0);
  auto vendor = load_text(data, 8, 8);     // bytes 8-15
  auto product = load_text(data, 16, 16);  // bytes 16-31
  if (!type || !vendor || !product) {
    return exec::Result<ScsiInquiry>::failure(
        fmt::format("SCSI INQUIRY: short data ({} bytes)", data.size()));
  }
  return exec::Result<ScsiInquiry>::success(
      ScsiInquiry{.device_type = static_cast<std::uint8_t>(*type & 0x1F),
                  .vendor = *vendor,
                  .product = *product});
}

exec::Result<std::string> decodeUnitSerialNumber(ByteView data) {
  auto code = load_u8(data, 1);    // PAGE CODE
  auto length = load_u8(data, 3);  // PAGE LENGTH
  if (!code || !length) return exec::Result<std::string>::success("");
  if (*code != kVpdUnitSerialNumber) {
    return exec::Result<std::string>::failure(
        fmt::format("SCSI VPD: page code {:#04x} instead of 0x80", *code));
  }
  std::size_t n = std::min<std::size_t>(*length, data.size() - 4);
  return exec::Result<std::string>::success(*load_text(data, 4, n));
}

exec::Result<ScsiInquiry> scsiInquiry(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kInquiryLength);
  auto got = t.scsiDataIn(inquiryCdb(false, 0, kInquiryLength), buf);
  if (!got) return exec::Result<ScsiInquiry>::failure(got.error());
  return decodeInquiry(ByteView(buf).first(std::min(*got, buf.size())));
}

exec::Result<std::string> scsiUnitSerialNumber(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kVpdLength);
  auto got = t.scsiDataIn(inquiryCdb(true, kVpdUnitSerialNumber, kVpdLength), buf);
  if (!got) return exec::Result<std::string>::success("");
  return decodeUnitSerialNumber(ByteView(buf).first(std::min(*got, buf.size())));
}

}  // namespace platform
