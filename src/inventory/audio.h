#pragma once
// Sound hardware and sound server from lspci, aplay, arecord and pactl. The collector runs the
// tools through safeRun; the parsers below work on their text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

// PCI audio controllers, ALSA playback/capture listings, PCM names and the sound server. Never
// fails: a tool that fails leaves its fields at their starting (empty or null) values.
payload::AudioInfo collectAudioInfo(const exec::Context& ctx);

// Every `lspci` line containing "Audio device", trimmed; absent when there is none.
std::optional<std::vector<std::string>> parsePciAudioDevices(std::string_view out);
// Every line of `aplay -L` that is not blank, trimmed; absent when there is none.
std::optional<std::vector<std::string>> parsePcmDevices(std::string_view out);
// Server name and version, default sink and source from `pactl info`; the backend is
// "pipewire" or "pulseaudio" when the text names one (any case), else "alsa".
payload::AudioSoftware parsePactlInfo(std::string_view out);

}  // namespace inventory
