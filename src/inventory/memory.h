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
  // Modules of the layout that belong to the system-memory arrays (all of them when the table
  // names no such array): the ones slots are counted against.
  std::int64_t systemModules = 0;
};

// The arrays that hold system memory (type 16, Use 03h), taken together.
struct PhysicalMemoryArray {
  std::int64_t slotsTotal = 0;     // their numbers of memory devices, summed
  bool ecc = false;                // one of them detects or corrects errors
  std::int64_t maxCapacityMB = 0;  // their maximum capacities summed; 0 when one is not known
  std::vector<std::uint16_t> handles;
};

// The memory record; never fails. Missing figures stay 0, the slot count is corrected against
// the module list, and the maximum capacity falls back to the total. Traces its findings.
payload::RAMDetails collectRAMInfo(const exec::Context& ctx,
                                   const platform::Root& root = platform::Root::system());

// Slots, populated slots, maximum capacity (MiB), ECC and the modules of the SMBIOS tables;
// all zero and no list when the tables cannot be read, no list when the devices cannot be
// decoded. Slots count the modules of the system-memory arrays, by their array handle; a slot
// is used when its module's size is known and not zero.
SMBIOSMemory collectSMBIOSMemory(const platform::Root& root = platform::Root::system());

// Device count, ECC flag and maximum capacity (MiB) of the arrays that hold system memory
// (type 16 with Use 03h), and their handles; all zero without one. Fields past a short
// structure's end read as 0.
PhysicalMemoryArray parseSMBIOSPhysicalMemoryArray(const platform::SmbiosInfo& info);

// The rank in the low four bits of a type 17 attributes byte: "1" to "15", or "Unknown".
std::string memoryRank(std::uint8_t attributes);

}  // namespace inventory
