// Plain lspci: the display adapter and the audio controllers.
#include "fuzz_input.h"
#include "inventory/audio.h"
#include "inventory/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzinput::text(data, size);
  payload::GPUDetails gpu;
  inventory::parseLspciDisplay(text, gpu);
  fuzzinput::mustSerialise(gpu);
  (void)inventory::parsePciAudioDevices(text);
  return 0;
}
