#pragma once
// ATA commands of the SMART reader (sent through SCSI ATA PASS-THROUGH (16)) and the decoders
// of their answers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/result.h"
#include "platform/bytes.h"
#include "platform/smart_transport.h"

namespace platform {

constexpr std::size_t kAtaSectorSize = 512;
// The operation code of ATA PASS-THROUGH (16) (SAT-4, 12.2.2.3).
constexpr std::uint8_t kAtaPassThrough16 = 0x85;

// The ATA PASS-THROUGH (16) CDB for a 28-bit command (SAT-4, 12.2.2.3): PIO data-in of one
// sector when `dataIn`, otherwise non-data asking for the output registers (CK_COND).
std::array<std::uint8_t, 16> ataPassThrough16Cdb(const AtaTaskfile& tf, bool dataIn);

// The output registers from sense data: the ATA Status Return descriptor of descriptor-format
// sense (SAT-4, 12.2.2.7) or the fixed-format fields with ASC/ASCQ 00h/1Dh (SAT-4, 12.2.2.8).
// Nothing when the sense data carries no registers.
std::optional<AtaOutput> decodeAtaStatusSense(ByteView sense);

struct AtaIdentity {
  std::string serial{};  // words 10-19
  std::string model{};   // words 27-46
};

// IDENTIFY DEVICE data (ACS-3, 7.12.7). Fails when shorter than one sector.
[[nodiscard]] exec::Result<AtaIdentity> decodeAtaIdentify(ByteView data);

// One entry of the SMART attribute table (12 bytes each).
struct AtaAttribute {
  std::uint8_t id = 0;
  std::uint16_t flags = 0;
  std::uint8_t current = 0;
  std::uint8_t worst = 0;
  std::array<std::uint8_t, 6> raw{};  // 48-bit raw value, least significant byte first
};

// The attributes of SMART READ DATA (entries with id 0 are empty slots). Fails when shorter
// than one sector.
[[nodiscard]] exec::Result<std::vector<AtaAttribute>> decodeAtaSmartData(ByteView data);

// How a temperature attribute's raw value is laid out.
enum class AtaRawForm {
  kTempMinMax,  // current temperature in the lowest byte, optional min/max above it
  kTempTenths,  // tenths of a degree in the lowest 16 bits
  kOther,       // anything else: no temperature can be read from it
};

// The reader's naming of the temperature attributes, by attribute id.
struct AtaAttributeNaming {
  std::uint8_t id;
  std::string_view name;
  AtaRawForm form;
};

// 190 "Airflow_Temperature_Cel" and 194 "Temperature_Celsius", both in min/max form.
std::span<const AtaAttributeNaming> defaultAtaTemperatureNaming();

// The temperature in °C from the first attribute that `naming` calls a temperature; 0 when
// there is none. Fails when that attribute's raw form is not one of the temperature forms.
[[nodiscard]] exec::Result<std::uint32_t> ataTemperature(
    const std::vector<AtaAttribute>& attributes,
    std::span<const AtaAttributeNaming> naming = defaultAtaTemperatureNaming());

enum class AtaSmartStatus { kGood, kThresholdExceeded, kUnknown };
// SMART RETURN STATUS outcome from LBA mid/high (ACS-3, 7.48.9).
AtaSmartStatus decodeAtaSmartStatus(const AtaOutput& out);

// IDENTIFY DEVICE (ECh).
[[nodiscard]] exec::Result<AtaIdentity> ataIdentifyDevice(SmartTransport& t);
// SMART READ DATA (B0h, feature D0h).
[[nodiscard]] exec::Result<std::vector<AtaAttribute>> ataSmartReadData(SmartTransport& t);
// SMART RETURN STATUS (B0h, feature DAh).
[[nodiscard]] exec::Result<AtaSmartStatus> ataSmartReturnStatus(SmartTransport& t);

}  // namespace platform
