#pragma once
// The fuzzer's input as the parsers take it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "exec/values.h"
#include "payload/json_writer.h"

namespace fuzzinput {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An exactly sized copy, so that a read one past the end lands outside the allocation.
inline std::vector<std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

// What a parser gives for the payload must serialise: a run whose payload cannot be written ends
// with nothing sent and nothing saved.
template <typename T>
void mustSerialise(const T& value) {
  if (!payload::JsonWriter::write(value)) __builtin_trap();
}

// A figure that callers round to two decimals, alone or added to another of its kind, must stay
// finite for the same reason.
inline void mustRoundFinite(double figure) {
  if (!std::isfinite(exec::round2(figure + figure))) __builtin_trap();
}

}  // namespace fuzzinput
