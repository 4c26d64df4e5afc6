#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) over byte strings, for ids derived on the
// machine; nothing here is used to protect a secret in transit.
#include <array>
#include <cstdint>
#include <string_view>

namespace exec {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// HMAC-SHA256 of `message` under `key` (a key longer than the 64-byte block is hashed first).
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

}  // namespace exec
