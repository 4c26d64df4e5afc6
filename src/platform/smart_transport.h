#pragma once
// The three ways of talking to a drive: an NVMe admin command, an ATA command through SCSI ATA
// PASS-THROUGH (16), and a SCSI command with data-in. The commands and their decoders sit on
// top of this interface; tests answer it with byte buffers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/result.h"

namespace platform {

// NVMe admin submission queue entry fields that read-only commands use (NVMe Base 2.0, 4.2).
struct NvmeAdminCommand {
  std::uint8_t opcode = 0;  // CDW0 bits 7:0
  std::uint32_t nsid = 0;   // CDW1
  std::uint32_t cdw10 = 0;
  std::uint32_t cdw11 = 0;
};

// 28-bit ATA taskfile of a command (ACS-3, 7.1).
struct AtaTaskfile {
  std::uint8_t features = 0;
  std::uint8_t count = 0;
  std::uint8_t lba_low = 0;
  std::uint8_t lba_mid = 0;
  std::uint8_t lba_high = 0;
  std::uint8_t device = 0;
  std::uint8_t command = 0;
};

// ATA output registers after a command, as the translation layer returned them.
struct AtaOutput {
  bool returned = false;  // false when the device gave no ATA status (only a good status)
  std::uint8_t error = 0;
  std::uint8_t count = 0;
  std::uint8_t lba_low = 0;
  std::uint8_t lba_mid = 0;
  std::uint8_t lba_high = 0;
  std::uint8_t device = 0;
  std::uint8_t status = 0;
};

// What a SCSI command with data-in gave back. One that did not complete (CHECK CONDITION, a host
// or driver error) carries the drive's sense data as sent and its status bytes, so that the
// commands above can send it again after a UNIT ATTENTION.
struct ScsiReply {
  bool completed = false;    // GOOD status
  std::size_t received = 0;  // data bytes the device returned
  std::vector<std::uint8_t> sense{};
  std::uint8_t status = 0;  // SCSI status, host and driver bytes (SG_IO)
  std::uint16_t host = 0;
  std::uint16_t driver = 0;
};

// What an ATA command sent through ATA PASS-THROUGH (16) gave back: the SCSI reply (one that did
// not complete carries its sense, a UNIT ATTENTION among them) and the ATA output registers when
// the translation layer returned them.
struct AtaReply {
  ScsiReply scsi{};
  std::optional<AtaOutput> registers{};
};

class SmartTransport {
 public:
  virtual ~SmartTransport() = default;
  // Sends an admin command that reads `data.size()` bytes (or none). Fails on an OS error or a
  // non-zero NVMe status.
  [[nodiscard]] virtual exec::Status nvmeAdmin(const NvmeAdminCommand& cmd,
                                               std::span<std::uint8_t> data) = 0;
  // Sends an ATA command once: PIO data-in when `data` is not empty (whole 512-byte sectors),
  // non-data otherwise, asking for the output registers; gives what came back, whether the
  // command completed or not. Fails on an OS error (the command was not sent).
  [[nodiscard]] virtual exec::Result<AtaReply> ataPassThrough(const AtaTaskfile& tf,
                                                              std::span<std::uint8_t> data) = 0;
  // Sends a SCSI command with data-in, once; gives what the device answered, whether the
  // command completed or not. Fails on an OS error (the command was not sent).
  [[nodiscard]] virtual exec::Result<ScsiReply> scsiDataIn(std::span<const std::uint8_t> cdb,
                                                           std::span<std::uint8_t> data) = 0;
};

// `inner` with one debug trace line per command: the device, the protocol and opcode, "OK" or
// the error (for SCSI, the sense of a command that did not complete), and the byte count (asked
// for; the returned one for SCSI), so a failing drive
// leaves each exchange in the trace. Answers exactly as `inner` does.
std::unique_ptr<SmartTransport> traceTransport(std::unique_ptr<SmartTransport> inner,
                                               std::string device);

// Opens a block device read-only for the commands above. Fails, naming the path and the cause,
// when it cannot be opened (no rights, no such path) or is not a block device.
[[nodiscard]] exec::Result<std::unique_ptr<SmartTransport>> openLinuxTransport(
    const std::string& path);

}  // namespace platform
