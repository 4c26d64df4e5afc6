/*
 * Completes one storage record with the drive's own answers: open, read health, identify by drive
 * kind, store, close. A failed open ends the work, whereas a failed health read or identification
 * leaves the other steps running. Identity passes through Findings, so an empty answer never
 * overwrites what the record already holds.
 */
#include "inventory/smart.h"

#include <optional>

#include "exec/debug_log.h"
#include "exec/values.h"

namespace inventory {
namespace {

struct Findings {
  std::string vendor;
  std::string model;
  std::string serial;
};

std::string trimmed(const std::string& s) { return std::string(exec::trimSpace(s)); }

// Failure is not returned: it shows only as empty fields and a trace line. The two SCSI queries
// are independent, so one can fail and the other still count.
Findings identify(platform::SmartHandle& handle, const std::string& name) {
  Findings f;
  switch (handle.kind()) {
    case platform::DriveKind::kScsi: {
      if (auto inquiry = platform::scsiInquiryData(handle); inquiry) {
        f.vendor = trimmed(inquiry->vendor);
        f.model = trimmed(inquiry->product);
      } else {
        exec::debugf("SMART Inquiry SCSI {} échouée: {}", name, inquiry.error());
      }
      if (auto serial = platform::scsiSerialNumber(handle); serial) {
        f.serial = trimmed(*serial);
      } else {
        exec::debugf("SMART Serial SCSI {} échouée: {}", name, serial.error());
      }
      return f;
    }
    case platform::DriveKind::kSata: {
      auto id = platform::sataIdentify(handle);
      if (!id) {
        exec::debugf("SMART Identify SATA {} échoué: {}", name, id.error());
        return f;
      }
      f.model = trimmed(id->model);
      f.serial = trimmed(id->serial);
      // The vendor is derived from the model here, so the model must be set first: "ACME Disk 500"
      // gives "ACME".
      f.vendor = guessVendorFromModel(f.model);
      return f;
    }
    case platform::DriveKind::kNvme: {
      auto id = platform::nvmeIdentify(handle);
      if (!id) {
        exec::debugf("SMART Identify NVMe {} échoué: {}", name, id.error());
        return f;
      }
      f.model = trimmed(id->model);
      f.serial = trimmed(id->serial);
      f.vendor = guessVendorFromModel(f.model);
      return f;
    }
  }
  // Reached only for a kind outside the three cases, since each of them returns.
  exec::debugf("SMART type inconnu pour {}", name);
  return f;
}

}  // namespace

std::string guessVendorFromModel(const std::string& model) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0;
  while (begin < model.size() && space(model[begin])) ++begin;
  size_t end = begin;
  while (end < model.size() && !space(model[end])) ++end;
  // For "  ACME X1" begin is 2 and end is 6. For an all-blank model both equal the size, which
  // substr accepts and answers with empty text.
  return model.substr(begin, end - begin);
}

void annotateSmartDevice(payload::StorageDevice* device, const SmartOpener& open) {
  if (device == nullptr || device->name.empty()) return;
  // A reference into the record, used until the identification is done, so device->name must not
  // change meanwhile.
  const std::string& name = device->name;
  auto opened = open(name);
  if (!opened) {
    exec::debugf("SMART open {} impossible: {}", name, opened.error());
    device->smart_health = "UNAVAILABLE";
    return;
  }
  platform::SmartHandle& handle = opened.value();

  std::string health;
  if (auto reading = platform::readGenericAttributes(handle); reading) {
    // A temperature of 0 counts as not reported and leaves the earlier value.
    if (reading->temperature_c != 0) device->temperature_c = reading->temperature_c;
    // The drive answered; it is healthy unless it says otherwise itself.
    health = reading->failing.empty() ? "PASSED" : "FAILED: " + reading->failing;
  } else {
    exec::debugf("SMART lecture générique {} échouée: {}", name, reading.error());
    // A drive that opened but whose attributes could not be read is marked FAILED with the error
    // text, not UNAVAILABLE.
    health = "FAILED: " + reading.error();
  }

  Findings f = identify(handle, name);
  // A vendor already in the record wins over this one, while the drive's own model and serial
  // replace earlier values.
  if (!f.vendor.empty() && device->vendor.empty()) device->vendor = f.vendor;
  if (!f.model.empty()) device->model = f.model;
  if (!f.serial.empty()) device->serial = f.serial;
  device->smart_health = health;
  // Closing comes last because identify still queries the drive through this handle.
  handle.close();
}

}  // namespace inventory
