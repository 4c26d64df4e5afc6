#include "platform/smart_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform {
namespace {

constexpr const char* kUnknownDriveType = "unknown drive type";
constexpr const char* kOsNotSupported = "os not supported";
// INQUIRY vendor of a SCSI-to-ATA translation layer (SAT-4, 12.4.2).
constexpr std::string_view kAtaVendor = "ATA     ";
constexpr std::uint8_t kDirectAccessDevice = 0x00;
// Controllers report NN up to 2^32-1; asking beyond this many would only stall the inventory.
constexpr std::uint32_t kMaxNamespacesProbed = 1024;
// 0 °C in kelvin, as the SMART / Health log counts.
constexpr std::uint32_t kKelvinOffset = 273;

bool isNvme(SmartTransport& t) {
  auto controller = nvmeIdentifyController(t);
  if (!controller) return false;
  std::uint32_t n = std::min(controller->namespaces, kMaxNamespacesProbed);
  for (std::uint32_t nsid = 1; nsid <= n; ++nsid) {
    if (!nvmeIdentifyNamespace(t, nsid)) return false;
  }
  return true;
}

bool listed(const std::vector<std::uint8_t>& pages, std::uint8_t page) {
  return std::find(pages.begin(), pages.end(), page) != pages.end();
}

// A SCSI drive's own health verdict and temperature. A drive without log pages has no failure
// prediction to report (QEMU's disks): REQUEST SENSE would only ever say "no sense" there, so it
// is not asked and the read fails as before.
exec::Result<SmartReading> scsiReading(SmartTransport& t) {
  using R = exec::Result<SmartReading>;
  auto pages = scsiSupportedLogPages(t);
  if (!pages) return R::failure(kOsNotSupported);
  SmartReading r;
  bool answered = false;
  std::optional<std::uint8_t> ieTemperature;
  if (listed(*pages, kLogInformationalExceptions)) {
    if (auto ie = scsiInformationalExceptions(t); ie) {
      answered = true;
      r.failing = describeFailurePrediction(ie->asc, ie->ascq);
      ieTemperature = ie->temperature_c;
    }
  }
  if (!answered) {
    if (auto sense = scsiRequestSense(t); sense) {
      answered = true;
      r.failing = describeFailurePrediction(sense->asc, sense->ascq);
    }
  }
  if (!answered) return R::failure(kOsNotSupported);
  std::optional<std::uint8_t> temperature;
  if (listed(*pages, kLogTemperature)) {
    if (auto page = scsiTemperature(t); page) temperature = *page;
  }
  // The exceptions page carries a reading too, for drives without the temperature page.
  r.temperature_c = temperature.value_or(ieTemperature.value_or(0));
  return R::success(r);
}

template <typename T>
exec::Result<T> wrongKind(const char* wanted) {
  return exec::Result<T>::failure(fmt::format("not a {} drive", wanted));
}

}  // namespace

exec::Result<SmartHandle> detectDrive(std::unique_ptr<SmartTransport> transport) {
  using R = exec::Result<SmartHandle>;
  if (isNvme(*transport)) return R::success(SmartHandle(DriveKind::kNvme, std::move(transport)));
  auto inquiry = scsiInquiry(*transport);
  if (!inquiry) return R::failure(kUnknownDriveType);
  if (inquiry->vendor == kAtaVendor) {
    if (ataIdentifyDevice(*transport)) {
      return R::success(SmartHandle(DriveKind::kSata, std::move(transport)));
    }
    return R::failure(kUnknownDriveType);
  }
  if (inquiry->device_type == kDirectAccessDevice) {
    return R::success(SmartHandle(DriveKind::kScsi, std::move(transport)));
  }
  return R::failure(kUnknownDriveType);
}

exec::Result<SmartHandle> openSmartDevice(const std::string& path) {
  auto transport = openLinuxTransport(path);
  if (!transport) return exec::Result<SmartHandle>::failure(kUnknownDriveType);
  return detectDrive(traceTransport(std::move(transport).value(), path));
}

exec::Result<SmartReading> readGenericAttributes(SmartHandle& handle) {
  using R = exec::Result<SmartReading>;
  switch (handle.kind()) {
    case DriveKind::kNvme: {
      auto log = nvmeSmartLog(handle.transport());
      if (!log) return R::failure(log.error());
      SmartReading r;
      if (log->temperature_k > kKelvinOffset) r.temperature_c = log->temperature_k - kKelvinOffset;
      if (log->critical_warning != 0) {
        r.failing = fmt::format("critical warning {:#04x}", log->critical_warning);
      }
      return R::success(r);
    }
    case DriveKind::kSata: {
      auto attributes = ataSmartReadData(handle.transport());
      if (!attributes) return R::failure(attributes.error());
      auto temperature = ataTemperature(*attributes);
      if (!temperature) return R::failure(temperature.error());
      SmartReading r{.temperature_c = *temperature, .failing = {}};
      // A drive that cannot tell its status is not called failing: only its own verdict counts.
      auto status = ataSmartReturnStatus(handle.transport());
      if (status && *status == AtaSmartStatus::kThresholdExceeded) {
        r.failing = "SMART threshold exceeded";
      }
      return R::success(r);
    }
    case DriveKind::kScsi:
      return scsiReading(handle.transport());
  }
  return R::failure(kUnknownDriveType);
}

exec::Result<AtaIdentity> sataIdentify(SmartHandle& handle) {
  if (handle.kind() != DriveKind::kSata) return wrongKind<AtaIdentity>("SATA");
  return ataIdentifyDevice(handle.transport());
}

exec::Result<NvmeController> nvmeIdentify(SmartHandle& handle) {
  if (handle.kind() != DriveKind::kNvme) return wrongKind<NvmeController>("NVMe");
  return nvmeIdentifyController(handle.transport());
}

exec::Result<ScsiInquiry> scsiInquiryData(SmartHandle& handle) {
  if (handle.kind() != DriveKind::kScsi) return wrongKind<ScsiInquiry>("SCSI");
  return scsiInquiry(handle.transport());
}

exec::Result<std::string> scsiSerialNumber(SmartHandle& handle) {
  if (handle.kind() != DriveKind::kScsi) return wrongKind<std::string>("SCSI");
  return scsiUnitSerialNumber(handle.transport());
}

}  // namespace platform
