/*
 * Checks how the output of pactl, lspci, aplay and arecord becomes an audio record. The parsers
 * are tried first on fixture and inline text, then collectAudioInfo runs as a whole against
 * scripts that answer in place of the tools. Each collection test creates its StandInTools before
 * it calls the collector, since the tools are looked up during that call. The expected values keep
 * three outcomes apart: a null field, an empty string and real text.
 */
#include "inventory/audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/stand_in_tools.h"
#include "payload/json_writer.h"
#include "support/helpers.h"

namespace {

using inventory_test::StandInTools;
using testsupport::fixture;
using Lines = std::optional<std::vector<std::string>>;

exec::Context ctx() { return exec::Context::withTimeout(std::chrono::seconds(30)); }

TEST(ParsePactlInfo, ServerFieldsAndBackend) {
  const struct {
    const char* name;
    std::string out;
    const char* backend;
    const char* serverName;
    const char* serverVersion;
    // Null means the text has no such line; an empty string means the line is there without a
    // value.
    std::optional<std::string> sink;
    std::optional<std::string> source;
  } kCases[] = {
      {.name = "PipeWire named in the server name next to PulseAudio",
       .out = fixture("pactl/pipewire.txt"),
       .backend = "pipewire",
       .serverName = "PulseAudio (on PipeWire 1.0.5)",
       .serverVersion = "15.0.0",
       .sink = "alsa_output.pci-0000_00_1f.3.analog-stereo",
       .source = "alsa_input.pci-0000_00_1f.3.analog-stereo"},
      {.name = "PulseAudio names itself in lower case; an empty sink is empty, not null",
       .out = fixture("pactl/pulseaudio.txt"),
       .backend = "pulseaudio",
       .serverName = "pulseaudio",
       .serverVersion = "16.1",
       .sink = "",
       .source = "alsa_input.usb-046d_HD_Pro_Webcam_C920-02.analog-stereo"},
      {.name = "no default lines: sink and source null",
       .out = fixture("pactl/pulseaudio_named.txt"),
       .backend = "pulseaudio",
       .serverName = "PulseAudio sound server",
       .serverVersion = "14.2",
       .sink = std::nullopt,
       .source = std::nullopt},
      {.name = "neither server named: alsa; the last of repeated lines wins",
       .out = "Server Name: jackd\nServer Name:  jack2 \nDefault Sink:x\n",
       .backend = "alsa",
       .serverName = "jack2",
       .serverVersion = "",
       .sink = "x",
       .source = std::nullopt},
  };
  // In the inline case " jack2 " comes back trimmed and "Default Sink:x" is read without a blank
  // after the colon.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    payload::AudioSoftware sw = inventory::parsePactlInfo(c.out);
    EXPECT_EQ(sw.backend, c.backend);
    EXPECT_EQ(sw.server_name, c.serverName);
    EXPECT_EQ(sw.server_version, c.serverVersion);
    EXPECT_EQ(sw.default_sink, c.sink);
    EXPECT_EQ(sw.default_source, c.source);
    // pactl info describes the server and its defaults, so the device lists must stay unset, not
    // become empty lists.
    EXPECT_FALSE(sw.sinks);
    EXPECT_FALSE(sw.sources);
  }
}

TEST(ParseAudioLines, PciAudioAndPcmNames) {
  EXPECT_EQ(inventory::parsePciAudioDevices(fixture("lspci/laptop_intel_nvidia.txt")),
            (Lines{{"00:1f.3 Audio device: Intel Corporation Cannon Point-LP High Definition "
                    "Audio Controller (rev 30)",
                    "01:00.1 Audio device: NVIDIA Corporation GA106 High Definition Audio "
                    "Controller (rev a1)"}}))
      << "a Multimedia audio controller is not an Audio device line";
  // With no matching line the result is null rather than an empty list.
  EXPECT_EQ(inventory::parsePciAudioDevices(fixture("lspci/vm_virtio.txt")), std::nullopt);

  // A PCM name and its indented description become two separate entries, both trimmed.
  EXPECT_EQ(inventory::parsePcmDevices(fixture("aplay/vm_no_card_L.txt")),
            (Lines{{"null", "Discard all samples (playback) or generate zero samples (capture)"}}));
  Lines laptop = inventory::parsePcmDevices(fixture("aplay/laptop_L.txt"));
  // Stops the test here, because the next lines dereference the optional.
  ASSERT_TRUE(laptop);
  EXPECT_EQ(laptop->size(), 12u) << "the blank line is dropped";
  EXPECT_EQ(laptop->at(9), "hdmi:CARD=PCH,DEV=0");
  EXPECT_EQ(inventory::parsePcmDevices("\n  \n"), std::nullopt);
}

void addAllTools(StandInTools& tools) {
  tools.addFixture("lspci", "lspci/laptop_intel_nvidia.txt");
  // aplay is asked for two listings, so the script picks the fixture by its first argument. Any
  // other argument exits with 2, which makes a changed command line show up as missing data.
  tools.add("aplay",
            "case \"$1\" in\n"
            "  -l) cat '" +
                testsupport::fixturePath("aplay/laptop_l.txt") +
                "';;\n"
                "  -L) cat '" +
                testsupport::fixturePath("aplay/laptop_L.txt") +
                "';;\n"
                "  *) exit 2;;\n"
                "esac");
  tools.add("arecord", "[ \"$1\" = -l ] || exit 2\ncat '" +
                           testsupport::fixturePath("arecord/laptop_l.txt") + "'");
  tools.add("pactl", "[ \"$1\" = info ] || exit 2\ncat '" +
                         testsupport::fixturePath("pactl/pipewire.txt") + "'");
}

TEST(CollectAudioInfo, StandInTools) {
  StandInTools tools;
  addAllTools(tools);
  payload::AudioInfo audio = inventory::collectAudioInfo(ctx());
  EXPECT_EQ(audio.hardware.pci_audio_devices->size(), 2u);
  // Listings are kept byte for byte, final line feed included.
  EXPECT_EQ(audio.hardware.alsa_playback, fixture("aplay/laptop_l.txt"));
  // The capture listing comes from arecord and the playback listing from aplay, so mixing up the
  // two commands fails here.
  EXPECT_EQ(audio.hardware.alsa_capture, fixture("arecord/laptop_l.txt"));
  EXPECT_EQ(audio.hardware.pcm_devices->front(), "null");
  EXPECT_EQ(audio.software.backend, "pipewire");
  EXPECT_EQ(audio.software.server_version, "15.0.0");

  // No sound server, no sound card (this machine's aplay/arecord answers).
  tools.addFailing("pactl");
  // Only pactl and arecord are replaced; lspci and aplay keep giving their laptop answers.
  tools.addFixture("arecord", "arecord/vm_no_card_l.txt");
  audio = inventory::collectAudioInfo(ctx());
  EXPECT_EQ(audio.hardware.alsa_capture, "");
  // A failing pactl leaves the backend empty. The fallback "alsa" needs output that names neither
  // server, as in the dry run below.
  EXPECT_EQ(audio.software.backend, "");
  EXPECT_EQ(audio.software.server_name, "");
  EXPECT_FALSE(audio.software.default_sink);
  EXPECT_FALSE(audio.software.default_source);
}

TEST(CollectAudioInfo, EveryToolMissing) {
  StandInTools tools(/*only=*/true);
  // Comparing the JSON with that of a default record covers every field the writer puts out,
  // without naming them here.
  std::string empty = *payload::JsonWriter::write(payload::AudioInfo{});
  EXPECT_EQ(*payload::JsonWriter::write(inventory::collectAudioInfo(ctx())), empty);
}

TEST(CollectAudioInfo, DryRun) {
  StandInTools tools;
  exec::dryRun = true;
  payload::AudioInfo audio = inventory::collectAudioInfo(ctx());
  // The dry run's fixed text is not an audio device line, so this list is null. The raw listings
  // keep it as it is, the PCM parser takes it as one line, and the backend falls back to "alsa".
  EXPECT_FALSE(audio.hardware.pci_audio_devices);
  EXPECT_EQ(audio.hardware.alsa_playback, "DRY RUN OUTPUT");
  EXPECT_EQ(audio.hardware.alsa_capture, "DRY RUN OUTPUT");
  EXPECT_EQ(audio.hardware.pcm_devices, (Lines{{"DRY RUN OUTPUT"}}));
  EXPECT_EQ(audio.software.backend, "alsa");
  EXPECT_EQ(audio.software.server_name, "");
  EXPECT_FALSE(audio.software.default_sink);
}

}  // namespace
