#pragma once
// Bounds-checked readers over byte buffers (drive answers, firmware tables). Every
// read names its offset and gives nothing when the buffer is too short, so a truncated answer can
// never be read past.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

using ByteView = std::span<const std::uint8_t>;

// True when `count` bytes starting at `offset` lie inside `b` (overflow-safe).
inline bool hasRange(ByteView b, std::size_t offset, std::size_t count) {
  return offset <= b.size() && count <= b.size() - offset;
}

inline std::optional<std::uint8_t> load_u8(ByteView b, std::size_t offset) {
  if (!hasRange(b, offset, 1)) return std::nullopt;
  return b[offset];
}

inline std::optional<std::uint16_t> load_le16(ByteView b, std::size_t offset) {
  if (!hasRange(b, offset, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

inline std::optional<std::uint32_t> load_le32(ByteView b, std::size_t offset) {
  if (!hasRange(b, offset, 4)) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | b[offset + i];
  return v;
}

inline std::optional<std::uint64_t> load_le64(ByteView b, std::size_t offset) {
  if (!hasRange(b, offset, 8)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | b[offset + i];
  return v;
}

// SCSI fields are big-endian (SPC-4, 3.5).
inline std::optional<std::uint16_t> load_be16(ByteView b, std::size_t offset) {
  if (!hasRange(b, offset, 2)) return std::nullopt;
  return static_cast<std::uint16_t>((b[offset] << 8) | b[offset + 1]);
}

// `count` bytes as text, cut at the first NUL (some drives pad with NULs instead of spaces).
inline std::optional<std::string> load_text(ByteView b, std::size_t offset, std::size_t count) {
  if (!hasRange(b, offset, count)) return std::nullopt;
  std::string s;
  for (std::size_t i = 0; i < count && b[offset + i] != 0; ++i) {
    s.push_back(static_cast<char>(b[offset + i]));
  }
  return s;
}

}  // namespace platform
