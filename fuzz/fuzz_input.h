#pragma once
// The fuzzer's input as the parsers take it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzzinput {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An exactly sized copy, so that a read one past the end lands outside the allocation.
inline std::vector<std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace fuzzinput
