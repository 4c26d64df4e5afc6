#pragma once
// Randomness for names, keys and waits that others must not guess.
#include <cstddef>
#include <cstdint>

namespace exec {

// Fills `out` from the kernel's random source (getrandom) without ever blocking, resuming after
// an interruption; when that fails, from std::random_device. For names and keys others must not
// guess.
void randomBytes(unsigned char* out, std::size_t size);
// Four of those bytes as one number, for jitter and random waits.
std::uint32_t randomUint32();

}  // namespace exec
