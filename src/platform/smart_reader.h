#pragma once
// The SMART reader: opens a block device, finds which command set it speaks (NVMe, SATA behind
// a SCSI translation layer, or plain SCSI) and reads identity, temperature and health.
#include <cstdint>
#include <memory>
#include <string>

#include "exec/result.h"
#include "platform/ata_commands.h"
#include "platform/nvme_commands.h"
#include "platform/scsi_commands.h"
#include "platform/smart_transport.h"

namespace platform {

enum class DriveKind { kNvme, kSata, kScsi };

// An open drive of a known kind. Closing (or destroying) it closes the device.
class SmartHandle {
 public:
  SmartHandle(DriveKind kind, std::unique_ptr<SmartTransport> transport)
      : kind_(kind), transport_(std::move(transport)) {}
  DriveKind kind() const { return kind_; }
  SmartTransport& transport() { return *transport_; }
  void close() { transport_.reset(); }

 private:
  DriveKind kind_;
  std::unique_ptr<SmartTransport> transport_;
};

// Tries NVMe (Identify Controller, then Identify Namespace for every namespace it reports),
// SATA (INQUIRY vendor "ATA     " and IDENTIFY DEVICE) and SCSI (INQUIRY of a direct-access
// device from another vendor), in that order. Fails with "unknown drive type" when none answers.
[[nodiscard]] exec::Result<SmartHandle> detectDrive(std::unique_ptr<SmartTransport> transport);

// Opens `path` and detects its kind. Fails with "unknown drive type" also when the path cannot
// be opened (no rights) or is not a block device.
[[nodiscard]] exec::Result<SmartHandle> openSmartDevice(const std::string& path);

// What the drive's health data says: the temperature in °C (0 when it gives none) and, when it
// reports itself failing, why ("critical warning 0x04", "SMART threshold exceeded", "failure
// prediction threshold exceeded (ASC 5Dh, ASCQ 10h)").
struct SmartReading {
  std::uint32_t temperature_c = 0;
  std::string failing{};
};

// NVMe: SMART / Health log; SATA: SMART READ DATA and SMART RETURN STATUS; SCSI: the
// Informational Exceptions log page (REQUEST SENSE when it is not listed) and the Temperature
// log page. Fails when the drive does not answer or its temperature cannot be read; a SCSI drive
// without log pages, or answering neither, fails with "os not supported".
[[nodiscard]] exec::Result<SmartReading> readGenericAttributes(SmartHandle& handle);

// The identify data of each kind; fails on a handle of another kind or when the drive fails.
[[nodiscard]] exec::Result<AtaIdentity> sataIdentify(SmartHandle& handle);
[[nodiscard]] exec::Result<NvmeController> nvmeIdentify(SmartHandle& handle);
[[nodiscard]] exec::Result<ScsiInquiry> scsiInquiryData(SmartHandle& handle);
// The Unit Serial Number page text; empty when the page cannot be read.
[[nodiscard]] exec::Result<std::string> scsiSerialNumber(SmartHandle& handle);

}  // namespace platform
