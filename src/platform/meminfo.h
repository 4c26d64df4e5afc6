#pragma once
// Host information about memory: the virtual memory figures of /proc/meminfo, in bytes.
#include <cstdint>
#include <string_view>

#include "exec/result.h"
#include "platform/root.h"

namespace platform {

inline constexpr std::string_view kProcMeminfo = "/proc/meminfo";

struct VirtualMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;  // total minus available
  std::uint64_t shared = 0;
};

// Figures of /proc/meminfo text: "MemTotal", "MemAvailable", "Shmem". Without "MemAvailable"
// (kernels before 3.14) available is estimated as MemFree + Buffers + Cached + SReclaimable,
// at most the total. Fails when "MemTotal" is missing or unreadable.
exec::Result<VirtualMemory> parseMeminfo(std::string_view text);

// parseMeminfo of /proc/meminfo under `root`; fails also when the file cannot be read.
exec::Result<VirtualMemory> virtualMemory(const Root& root);

}  // namespace platform
