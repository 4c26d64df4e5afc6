#pragma once
// Sense data of SCSI commands (SPC-4, 4.5): the transport reports a failed command with it, and
// the commands above tell a UNIT ATTENTION, after which they send the command again, from a
// refusal.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"

namespace platform {

struct ScsiSense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};
// Sense data in fixed (70h/71h) or descriptor (72h/73h) format (SPC-4, 4.5). Nothing for another
// response code or data too short to hold the key, ASC and ASCQ.
std::optional<ScsiSense> decodeSense(ByteView data);

// A drive reports each reset or changed setting (by anyone) once, as UNIT ATTENTION (SPC-4,
// 4.5.6: sense key 6h) in place of the next command, which it did not run: that command is sent
// again, this many times at most (more in a row are no longer events).
constexpr int kUnitAttentionResends = 3;
bool isUnitAttention(ByteView sense);

// A command that did not complete, for messages: "SCSI command 0x12: sense key 0x5, asc 0x24,
// ascq 0x00" when the sense data decodes, else its SCSI status, host and driver bytes.
std::string describeScsiFailure(std::uint8_t opcode, ByteView sense, std::uint8_t status,
                                std::uint16_t host, std::uint16_t driver);

}  // namespace platform
