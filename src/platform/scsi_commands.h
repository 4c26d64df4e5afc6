#pragma once
// SCSI commands of the SMART reader (INQUIRY and its Unit Serial Number page, the health and
// temperature log pages, REQUEST SENSE) and the decoders of their answers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/result.h"
#include "platform/bytes.h"
#include "platform/scsi_sense.h"
#include "platform/smart_transport.h"

namespace platform {

struct ScsiInquiry {
  std::uint8_t device_type = 0;  // PERIPHERAL DEVICE TYPE, byte 0 bits 4:0 (0: direct access)
  std::string vendor{};          // T10 VENDOR IDENTIFICATION, bytes 8-15, as sent
  std::string product{};         // PRODUCT IDENTIFICATION, bytes 16-31, as sent
};

// The INQUIRY CDB (SPC-4, 6.6.1): standard data, or the VPD page `page` when `vpd`.
std::array<std::uint8_t, 6> inquiryCdb(bool vpd, std::uint8_t page, std::uint16_t length);

// Standard INQUIRY data (SPC-4, 6.6.2). Fails when fewer than 32 bytes came back.
[[nodiscard]] exec::Result<ScsiInquiry> decodeInquiry(ByteView data);
// Unit Serial Number VPD page (SPC-4, 7.8.16): the serial from byte 4, PAGE LENGTH (byte 3)
// bytes long, cut to what came back. Fails when the page code (byte 1) is not 80h; a page too
// short to have a header gives the empty text.
[[nodiscard]] exec::Result<std::string> decodeUnitSerialNumber(ByteView data);

// Log pages of the health read (SPC-4, 7.3).
constexpr std::uint8_t kLogSupportedPages = 0x00;
constexpr std::uint8_t kLogTemperature = 0x0D;
constexpr std::uint8_t kLogInformationalExceptions = 0x2F;
// Additional sense code of a predicted failure (SPC-4, D.2: FAILURE PREDICTION THRESHOLD
// EXCEEDED and its ASCQ variants).
constexpr std::uint8_t kAscFailurePrediction = 0x5D;

// The LOG SENSE CDB (SPC-4, 6.7): cumulative values of page `page`, subpage 0, from the first
// parameter.
std::array<std::uint8_t, 10> logSenseCdb(std::uint8_t page, std::uint16_t length);
// The REQUEST SENSE CDB (SPC-4, 6.29), fixed-format sense asked for.
std::array<std::uint8_t, 6> requestSenseCdb(std::uint8_t length);

// The page codes of the Supported Log Pages page (00h). Fails when the header is missing or the
// page code is not 00h.
[[nodiscard]] exec::Result<std::vector<std::uint8_t>> decodeSupportedLogPages(ByteView data);

struct ScsiInformationalExceptions {
  // INFORMATIONAL EXCEPTION ADDITIONAL SENSE CODE and its qualifier: 0 while none is reported.
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  std::optional<std::uint8_t> temperature_c{};  // MOST RECENT TEMPERATURE READING, when given
};
// Informational Exceptions log page (2Fh), parameter 0000h. Fails when the page code is not 2Fh
// or the parameter is missing or cut short.
[[nodiscard]] exec::Result<ScsiInformationalExceptions> decodeInformationalExceptions(
    ByteView data);
// Temperature log page (0Dh), parameter 0000h: the temperature in °C, nothing when the drive
// gives FFh (no reading). Fails like the decoder above.
[[nodiscard]] exec::Result<std::optional<std::uint8_t>> decodeTemperatureLogPage(ByteView data);

// The reported condition of a predicted failure, "failure prediction threshold exceeded (ASC
// 5Dh, ASCQ 10h)"; the empty text for any other ASC (no failure predicted).
std::string describeFailurePrediction(std::uint8_t asc, std::uint8_t ascq);

// INQUIRY, standard data.
[[nodiscard]] exec::Result<ScsiInquiry> scsiInquiry(SmartTransport& t);
// INQUIRY, VPD page 80h. A page that cannot be read gives the empty text, not an error.
[[nodiscard]] exec::Result<std::string> scsiUnitSerialNumber(SmartTransport& t);
// LOG SENSE of page 00h, 2Fh and 0Dh; fail when the drive rejects the command.
[[nodiscard]] exec::Result<std::vector<std::uint8_t>> scsiSupportedLogPages(SmartTransport& t);
[[nodiscard]] exec::Result<ScsiInformationalExceptions> scsiInformationalExceptions(
    SmartTransport& t);
[[nodiscard]] exec::Result<std::optional<std::uint8_t>> scsiTemperature(SmartTransport& t);
// REQUEST SENSE: the sense data the drive holds. Fails when it gives none that decodes.
[[nodiscard]] exec::Result<ScsiSense> scsiRequestSense(SmartTransport& t);

}  // namespace platform
