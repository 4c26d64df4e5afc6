#include "inventory/audio.h"

#include <cctype>

#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"
#include "inventory/devices.h"

namespace inventory {

namespace {

// The trimmed lines for which `keep` holds; absent when none does.
template <typename Pred>
std::optional<std::vector<std::string>> trimmedLines(std::string_view out, Pred keep) {
  std::optional<std::vector<std::string>> lines;
  for (std::string_view raw : exec::splitLines(out)) {
    if (!keep(raw)) continue;
    std::string_view line = exec::trimSpace(raw);
    if (line.empty()) continue;
    if (!lines) lines.emplace();
    lines->emplace_back(line);
  }
  return lines;
}

}  // namespace

std::optional<std::vector<std::string>> parsePciAudioDevices(std::string_view out) {
  return trimmedLines(out, [](std::string_view line) {
    return line.find("Audio device") != std::string_view::npos;
  });
}

std::optional<std::vector<std::string>> parsePcmDevices(std::string_view out) {
  return trimmedLines(out, [](std::string_view) { return true; });
}

payload::AudioSoftware parsePactlInfo(std::string_view out) {
  payload::AudioSoftware sw;
  for (std::string_view raw : exec::splitLines(out)) {
    std::string_view line = exec::trimSpace(raw);
    auto rest = [&](std::string_view prefix) {
      return std::string(exec::trimSpace(line.substr(prefix.size())));
    };
    if (line.starts_with("Server Name:")) {
      sw.server_name = rest("Server Name:");
    } else if (line.starts_with("Server Version:")) {
      sw.server_version = rest("Server Version:");
    } else if (line.starts_with("Default Sink:")) {
      sw.default_sink = rest("Default Sink:");
    } else if (line.starts_with("Default Source:")) {
      sw.default_source = rest("Default Source:");
    }
  }
  // PulseAudio itself names its server "pulseaudio" in lower case; PipeWire's compatibility
  // server mentions both, so PipeWire is looked for first.
  std::string text(out);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("pipewire") != std::string::npos) {
    sw.backend = "pipewire";
  } else if (text.find("pulseaudio") != std::string::npos) {
    sw.backend = "pulseaudio";
  } else {
    sw.backend = "alsa";
  }
  return sw;
}

payload::AudioInfo collectAudioInfo(const exec::Context& ctx) {
  payload::AudioInfo audio;
  auto& hw = audio.hardware;
  if (auto out = exec::safeRun(ctx, "lspci", {})) hw.pci_audio_devices = parsePciAudioDevices(*out);
  if (auto out = exec::safeRun(ctx, "aplay", {"-l"})) hw.alsa_playback = *out;
  if (auto out = exec::safeRun(ctx, "arecord", {"-l"})) hw.alsa_capture = *out;
  if (auto out = exec::safeRun(ctx, "aplay", {"-L"})) hw.pcm_devices = parsePcmDevices(*out);
  if (auto out = exec::safeRun(ctx, "pactl", {"info"})) audio.software = parsePactlInfo(*out);
  return audio;
}

}  // namespace inventory
