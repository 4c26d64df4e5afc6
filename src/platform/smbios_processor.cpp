/*
 * Scans the structures in table order and keeps the first nonzero value of each clock separately,
 * so the two speeds can come from different type 4 structures.
 */
#include "platform/smbios_processor.h"

#include "platform/bytes.h"

namespace platform {

ProcessorSpeeds processorSpeeds(const SmbiosInfo& info) {
  constexpr std::uint8_t kProcessor = 4;
  ProcessorSpeeds speeds;
  for (const SmbiosStructure& s : info.structures) {
    if (s.type != kProcessor) continue;
    if (speeds.maxMhz == 0) speeds.maxMhz = load_le16(s.formatted, 0x14).value_or(0);
    if (speeds.currentMhz == 0) speeds.currentMhz = load_le16(s.formatted, 0x16).value_or(0);
  }
  return speeds;
}

}  // namespace platform
