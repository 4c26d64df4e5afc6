#pragma once
// The processor clocks the firmware writes into its SMBIOS processor structures (type 4): the
// one clock source of machines whose /proc/cpuinfo has none and that have no cpufreq (ARM
// servers and emulated machines).
#include <cstdint>

#include "platform/smbios.h"

namespace platform {

struct ProcessorSpeeds {
  std::uint16_t currentMhz = 0;  // SMBIOS type 4, offset 0x16 Current Speed, 2.0+
  std::uint16_t maxMhz = 0;      // offset 0x14 Max Speed, 2.0+
};

// Each figure from the first type 4 structure that has it (0 means unknown there, as in an
// empty socket); 0 when no structure has one.
ProcessorSpeeds processorSpeeds(const SmbiosInfo& info);

}  // namespace platform
