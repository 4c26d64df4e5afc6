#pragma once
// The text form of a UUID of version 4 (RFC 9562): random, or derived from a hash.
#include <array>
#include <cstdint>
#include <string>

namespace exec {

// `bytes` with the version (4) and variant (10) bits set, as 36 lower-case characters
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx").
std::string uuidV4Text(std::array<std::uint8_t, 16> bytes);

}  // namespace exec
