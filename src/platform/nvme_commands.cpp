/*
 * Builds NVMe admin commands, sends them through a SmartTransport and picks fixed byte offsets out
 * of the replies. A query allocates a buffer of the full reply size, returns the transport's error
 * if the command fails, and otherwise hands the buffer to its decoder; the namespace query stops
 * at the status. The decoders see only bytes, so they also work on data that came from elsewhere.
 */
#include "platform/nvme_commands.h"

namespace platform {
namespace {

constexpr std::uint8_t kOpGetLogPage = 0x02;
constexpr std::uint8_t kOpIdentify = 0x06;
constexpr std::uint32_t kCnsNamespace = 0x00;
constexpr std::uint32_t kCnsController = 0x01;
constexpr std::uint32_t kLogSmartHealth = 0x02;
constexpr std::uint32_t kAllNamespaces = 0xFFFFFFFF;

}  // namespace

exec::Result<NvmeController> decodeNvmeIdentifyController(ByteView data) {
  auto serial = load_text(data, 4, 20);    // SN, bytes 23:04
  auto model = load_text(data, 24, 40);    // MN, bytes 63:24
  auto namespaces = load_le32(data, 516);  // NN, bytes 519:516
  // The namespace count ends last, at byte 519, so 520 bytes are enough.
  if (!serial || !model || !namespaces) {
    return exec::Result<NvmeController>::failure("NVMe Identify Controller: short data (" +
                                                 std::to_string(data.size()) + " bytes)");
  }
  return exec::Result<NvmeController>::success(
      NvmeController{.serial = *serial, .model = *model, .namespaces = *namespaces});
}

exec::Result<NvmeSmartLog> decodeNvmeSmartLog(ByteView data) {
  auto warning = load_u8(data, 0);        // Critical Warning, byte 00
  auto temperature = load_le16(data, 1);  // Composite Temperature, bytes 02:01, kelvin
  if (!warning || !temperature) {
    return exec::Result<NvmeSmartLog>::failure("NVMe SMART log: short data (" +
                                               std::to_string(data.size()) + " bytes)");
  }
  // The temperature is little-endian and stays in kelvin: bytes 36h 01h give 0136h, which is 310.
  return exec::Result<NvmeSmartLog>::success(
      NvmeSmartLog{.critical_warning = *warning, .temperature_k = *temperature});
}

exec::Result<NvmeController> nvmeIdentifyController(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kNvmeIdentifySize);
  auto st = t.nvmeAdmin({.opcode = kOpIdentify, .nsid = 0, .cdw10 = kCnsController}, buf);
  if (!st) return exec::Result<NvmeController>::failure(st.error());
  return decodeNvmeIdentifyController(buf);
}

exec::Status nvmeIdentifyNamespace(SmartTransport& t, std::uint32_t nsid) {
  // The reply still needs room although its bytes are dropped on return.
  std::vector<std::uint8_t> buf(kNvmeIdentifySize);
  return t.nvmeAdmin({.opcode = kOpIdentify, .nsid = nsid, .cdw10 = kCnsNamespace}, buf);
}

exec::Result<NvmeSmartLog> nvmeSmartLog(SmartTransport& t) {
  std::vector<std::uint8_t> buf(kNvmeSmartLogSize);
  // CDW10: LID in bits 07:00, NUMDL (dwords to read, zero-based) in bits 31:16.
  std::uint32_t numdl = kNvmeSmartLogSize / 4 - 1;
  // 512 / 4 - 1 is 127 (7Fh), and the shift binds tighter than the OR, so CDW10 becomes 007F0002h.
  auto st = t.nvmeAdmin(
      {.opcode = kOpGetLogPage, .nsid = kAllNamespaces, .cdw10 = kLogSmartHealth | numdl << 16},
      buf);
  if (!st) return exec::Result<NvmeSmartLog>::failure(st.error());
  return decodeNvmeSmartLog(buf);
}

}  // namespace platform
