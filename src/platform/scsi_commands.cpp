#include "platform/scsi_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "exec/debug_log.h"

namespace platform {
namespace {

constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpLogSense = 0x4D;
constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kVpdUnitSerialNumber = 0x80;
constexpr std::uint16_t kInquiryLength = 96;
constexpr std::uint16_t kVpdLength = 252;
// Enough for the pages read here; a longer page is cut and its first parameters still decode.
constexpr std::uint16_t kLogPageLength = 1024;
// The largest fixed-format sense data (SPC-4, 6.29).
constexpr std::uint8_t kSenseLength = 252;
// LOG SENSE byte 2 bits 7:6, PAGE CONTROL 01b: cumulative values.
constexpr std::uint8_t kPageControlCumulative = 0x40;
// Temperature log page, parameter 0000h, byte 5: FFh when the drive has no reading.
constexpr std::uint8_t kNoTemperature = 0xFF;

// Sends `cdb` and gives the number of data bytes that came back, sent again after a UNIT
// ATTENTION. Fails with the drive's sense otherwise.
exec::Result<std::size_t> sendDataIn(SmartTransport& t, std::span<const std::uint8_t> cdb,
                                     std::span<std::uint8_t> data) {
  using R = exec::Result<std::size_t>;
  for (int resent = 0;; ++resent) {
    auto reply = t.scsiDataIn(cdb, data);
    if (!reply) return R::failure(reply.error());
    if (reply->completed) return R::success(std::min(reply->received, data.size()));
    const std::string why =
        describeScsiFailure(cdb[0], reply->sense, reply->status, reply->host, reply->driver);
    if (!isUnitAttention(reply->sense) || resent == kUnitAttentionResends) {
      return R::failure(why);
    }
    exec::debugf("SMART SCSI opcode {:#04x} : {}, commande renvoyée", cdb[0], why);
  }
}

// Sends `cdb` with a data-in buffer of `size` bytes and decodes what came back.
template <typename Decode>
auto dataIn(SmartTransport& t, std::span<const std::uint8_t> cdb, std::size_t size, Decode decode)
    -> decltype(decode(ByteView{})) {
  std::vector<std::uint8_t> buf(size);
  auto got = sendDataIn(t, cdb, buf);
  if (!got) return decltype(decode(ByteView{}))::failure(got.error());
  return decode(ByteView(buf).first(std::min(*got, buf.size())));
}

// The parameter bytes of log page `page` (SPC-4, 7.3.1): from byte 4, cut to the PAGE LENGTH
// (bytes 2-3) and to what came back. Fails on a short header or another PAGE CODE (byte 0).
exec::Result<ByteView> logPageBody(ByteView data, std::uint8_t page) {
  using R = exec::Result<ByteView>;
  auto head = load_u8(data, 0);
  auto length = load_be16(data, 2);
  if (!head || !length) {
    return R::failure(fmt::format("log page {:02X}h: short header ({} bytes)", page, data.size()));
  }
  if ((*head & 0x3F) != page) {
    return R::failure(fmt::format("log page {:02X}h: page code {:02X}h", page, *head & 0x3F));
  }
  return R::success(data.subspan(4, std::min<std::size_t>(*length, data.size() - 4)));
}

// The value bytes of parameter `code` of log page `page`, walked parameter by parameter: each a
// 4-byte header whose bytes 0-1 are the PARAMETER CODE and byte 3 the PARAMETER LENGTH.
exec::Result<ByteView> logParameter(ByteView data, std::uint8_t page, std::uint16_t code) {
  using R = exec::Result<ByteView>;
  auto body = logPageBody(data, page);
  if (!body) return body;
  for (std::size_t at = 0; hasRange(*body, at, 4);) {
    std::uint16_t parameter = *load_be16(*body, at);
    std::uint8_t size = (*body)[at + 3];
    if (!hasRange(*body, at + 4, size)) break;
    if (parameter == code) return R::success(body->subspan(at + 4, size));
    at += 4 + std::size_t{size};
  }
  return R::failure(fmt::format("log page {:02X}h: no whole parameter {:04X}h", page, code));
}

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

std::array<std::uint8_t, 10> logSenseCdb(std::uint8_t page, std::uint16_t length) {
  // Byte 2: PAGE CONTROL and PAGE CODE; byte 3: SUBPAGE CODE; bytes 5-6: PARAMETER POINTER;
  // bytes 7-8: ALLOCATION LENGTH (big-endian).
  return {kOpLogSense,
          0,
          static_cast<std::uint8_t>(kPageControlCumulative | (page & 0x3F)),
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length & 0xFF),
          0};
}

std::array<std::uint8_t, 6> requestSenseCdb(std::uint8_t length) {
  // Byte 1 bit 0: DESC (0: fixed format); byte 4: ALLOCATION LENGTH.
  return {kOpRequestSense, 0, 0, 0, length, 0};
}

exec::Result<std::vector<std::uint8_t>> decodeSupportedLogPages(ByteView data) {
  using R = exec::Result<std::vector<std::uint8_t>>;
  auto body = logPageBody(data, kLogSupportedPages);
  if (!body) return R::failure(body.error());
  // One page code a byte (bits 5:0).
  std::vector<std::uint8_t> pages;
  for (std::uint8_t b : *body) pages.push_back(b & 0x3F);
  return R::success(std::move(pages));
}

exec::Result<ScsiInformationalExceptions> decodeInformationalExceptions(ByteView data) {
  using R = exec::Result<ScsiInformationalExceptions>;
  auto value = logParameter(data, kLogInformationalExceptions, 0x0000);
  if (!value) return R::failure(value.error());
  // Parameter bytes 4-5 (value bytes 0-1): ASC and ASCQ; byte 6: MOST RECENT TEMPERATURE
  // READING, present when the PARAMETER LENGTH reaches it.
  auto asc = load_u8(*value, 0);
  auto ascq = load_u8(*value, 1);
  if (!asc || !ascq) return R::failure("log page 2Fh: parameter 0000h shorter than 2 bytes");
  ScsiInformationalExceptions ie{.asc = *asc, .ascq = *ascq, .temperature_c = {}};
  if (auto t = load_u8(*value, 2); t && *t != kNoTemperature) ie.temperature_c = *t;
  return R::success(ie);
}

exec::Result<std::optional<std::uint8_t>> decodeTemperatureLogPage(ByteView data) {
  using R = exec::Result<std::optional<std::uint8_t>>;
  auto value = logParameter(data, kLogTemperature, 0x0000);
  if (!value) return R::failure(value.error());
  // Parameter byte 5 (value byte 1): TEMPERATURE in °C.
  auto t = load_u8(*value, 1);
  if (!t) return R::failure("log page 0Dh: parameter 0000h shorter than 2 bytes");
  return R::success(*t == kNoTemperature ? std::nullopt : std::optional(*t));
}

std::string describeFailurePrediction(std::uint8_t asc, std::uint8_t ascq) {
  if (asc != kAscFailurePrediction) return "";
  return fmt::format("failure prediction threshold exceeded (ASC {:02X}h, ASCQ {:02X}h)", asc,
                     ascq);
}

exec::Result<ScsiInquiry> scsiInquiry(SmartTransport& t) {
  return dataIn(t, inquiryCdb(false, 0, kInquiryLength), kInquiryLength, decodeInquiry);
}

exec::Result<std::string> scsiUnitSerialNumber(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kVpdLength);
  auto got = sendDataIn(t, inquiryCdb(true, kVpdUnitSerialNumber, kVpdLength), buf);
  if (!got) return exec::Result<std::string>::success("");
  return decodeUnitSerialNumber(ByteView(buf).first(std::min(*got, buf.size())));
}

exec::Result<std::vector<std::uint8_t>> scsiSupportedLogPages(SmartTransport& t) {
  return dataIn(t, logSenseCdb(kLogSupportedPages, kLogPageLength), kLogPageLength,
                decodeSupportedLogPages);
}

exec::Result<ScsiInformationalExceptions> scsiInformationalExceptions(SmartTransport& t) {
  return dataIn(t, logSenseCdb(kLogInformationalExceptions, kLogPageLength), kLogPageLength,
                decodeInformationalExceptions);
}

exec::Result<std::optional<std::uint8_t>> scsiTemperature(SmartTransport& t) {
  return dataIn(t, logSenseCdb(kLogTemperature, kLogPageLength), kLogPageLength,
                decodeTemperatureLogPage);
}

exec::Result<ScsiSense> scsiRequestSense(SmartTransport& t) {
  return dataIn(t, requestSenseCdb(kSenseLength), kSenseLength, [](ByteView data) {
    auto sense = decodeSense(data);
    if (!sense) {
      return exec::Result<ScsiSense>::failure(
          fmt::format("REQUEST SENSE: no sense data ({} bytes)", data.size()));
    }
    return exec::Result<ScsiSense>::success(*sense);
  });
}

}  // namespace platform
