#include "platform/machine_id.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "exec/hmac_sha256.h"
#include "exec/uuid.h"

namespace platform {
namespace {

constexpr std::string_view kMachineIdFile = "/etc/machine-id";

// The client's application id, fixed once (random): every machine's id for this client is
// derived from it, so it never changes. systemd-id128 machine-id --app-specific=<this> gives
// the same id.
constexpr std::array<std::uint8_t, 16> kApplicationId = {
    0x54, 0xc3, 0xf8, 0xdc, 0x56, 0xf5, 0x4b, 0x57, 0xad, 0x0e, 0xad, 0x70, 0xa7, 0x0f, 0x9b, 0xdf};

std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// machine-id(5): 32 hexadecimal digits and a line end; nothing for anything else or all zeros.
std::optional<std::string> machineIdBytes(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != 32) return std::nullopt;
  std::string bytes;
  bool allZero = true;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (!hi || !lo) return std::nullopt;
    bytes += static_cast<char>(*hi << 4 | *lo);
    allZero = allZero && bytes.back() == 0;
  }
  if (allZero) return std::nullopt;
  return bytes;
}

}  // namespace

std::string machineId(const Root& root) {
  auto text = root.readFile(kMachineIdFile);
  if (!text) return {};
  const auto key = machineIdBytes(text.value());
  if (!key) return {};
  const exec::Sha256Digest mac =
      exec::hmacSha256(*key, std::string_view(reinterpret_cast<const char*>(kApplicationId.data()),
                                              kApplicationId.size()));
  std::array<std::uint8_t, 16> first{};
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = mac[i];
  return exec::uuidV4Text(first);
}

}  // namespace platform
