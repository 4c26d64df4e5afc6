#pragma once
// The memory collector: the kernel's memory figures and the slot inventory of the SMBIOS tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"
#include "platform/root.h"
#include "platform/smbios.h"

namespace inventory {

struct SMBIOSMemory {
  std::int64_t slotsTotal = 0;
  std::int64_t slotsUsed = 0;
  std::int64_t maxCapacityMB = 0;
  bool ecc = false;
  std::optional<std::vector<payload::MemoryModule>> layout;
};

struct PhysicalMemoryArray {
  std::int64_t slotsTotal = 0;
  bool ecc = false;
  std::int64_t maxCapacityMB = 0;
};

// The memory record; never fails. Missing figures stay 0, the slot count is corrected against
// the module list, and the maximum capacity falls back to the total. Traces its findings.
payload::RAMDetails collectRAMInfo(const exec::Context& ctx,
                                   const platform::Root& root = platform::Root::system());

// Slots, populated slots, maximum capacity (MiB), ECC and the modules of the SMBIOS tables;
// all zero and no list when the tables cannot be read, no list when the devices cannot be
// decoded.
SMBIOSMemory collectSMBIOSMemory(const platform::Root& root = platform::Root::system());

// Slot byte, ECC flag and maximum capacity (MiB) of the first physical memory array (type 16);
// all zero without one. Fields past a short structure's end read as 0.
PhysicalMemoryArray parseSMBIOSPhysicalMemoryArray(const platform::SmbiosInfo& info);

// The rank in the low four bits of a type 17 attributes byte: "1" to "15", or "Unknown".
std::string memoryRank(std::uint8_t attributes);

}  // namespace inventory
