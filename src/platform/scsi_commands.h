#pragma once
// SCSI commands of the SMART reader (INQUIRY and its Unit Serial Number page) and the decoders
// of their answers.
#include <array>
#include <cstdint>
#include <string>

#include "exec/result.h"
#include "platform/bytes.h"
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

// INQUIRY, standard data.
[[nodiscard]] exec::Result<ScsiInquiry> scsiInquiry(SmartTransport& t);
// INQUIRY, VPD page 80h. A page that cannot be read gives the empty text, not an error.
[[nodiscard]] exec::Result<std::string> scsiUnitSerialNumber(SmartTransport& t);

}  // namespace platform
