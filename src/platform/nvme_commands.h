#pragma once
// NVMe admin commands of the SMART reader and the decoders of their answers.
#include <cstdint>
#include <string>
#include <vector>

#include "exec/result.h"
#include "platform/bytes.h"
#include "platform/smart_transport.h"

namespace platform {

constexpr std::size_t kNvmeIdentifySize = 4096;
constexpr std::size_t kNvmeSmartLogSize = 512;

struct NvmeController {
  std::string serial{};          // SN, bytes 4-23
  std::string model{};           // MN, bytes 24-63
  std::uint32_t namespaces = 0;  // NN, bytes 516-519
};

struct NvmeSmartLog {
  std::uint8_t critical_warning = 0;  // byte 0
  std::uint16_t temperature_k = 0;    // composite temperature in kelvin, bytes 1-2
};

// Identify Controller data (NVMe Base 2.0, Figure 275). Fails when the buffer is too short.
[[nodiscard]] exec::Result<NvmeController> decodeNvmeIdentifyController(ByteView data);
// SMART / Health Information log page (NVMe Base 2.0, Figure 207). Fails when too short.
[[nodiscard]] exec::Result<NvmeSmartLog> decodeNvmeSmartLog(ByteView data);

// Identify (opcode 06h), CNS 01h. Fails on a transport error or undecodable data.
[[nodiscard]] exec::Result<NvmeController> nvmeIdentifyController(SmartTransport& t);
// Identify (opcode 06h), CNS 00h for namespace `nsid`; only success matters to the caller.
[[nodiscard]] exec::Status nvmeIdentifyNamespace(SmartTransport& t, std::uint32_t nsid);
// Get Log Page (opcode 02h), log 02h for the whole controller (NSID FFFFFFFFh).
[[nodiscard]] exec::Result<NvmeSmartLog> nvmeSmartLog(SmartTransport& t);

}  // namespace platform
