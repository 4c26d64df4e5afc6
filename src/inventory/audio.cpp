#include "inventory/audio.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::AudioInfo collectAudioInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
