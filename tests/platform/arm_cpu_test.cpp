/*
 * Pairs of implementer and part codes go in as text, and the vendor and model names that come back
 * are compared with a table. The vendor lookup sees the implementer alone, while the part lookup
 * needs both codes, since the same part number means different things under different
 * implementers. A code without a known name is returned as it was given, so the expected name in
 * those rows repeats the input.
 */
#include "platform/arm_cpu.h"

#include <gtest/gtest.h>

namespace {

// Names as lscpu prints them; unknown codes stay the kernel's text.
TEST(ArmCpu, NamesFromImplementerAndPart) {
  const struct {
    const char* implementer;
    const char* part;
    const char* vendor;
    // Expected result of the part lookup. It falls back separately from the vendor: 0x51 with
    // 0xd08 gives "Qualcomm" but leaves the model as "0xd08".
    const char* model;
  } kCases[] = {
      {.implementer = "0x41", .part = "0xd03", .vendor = "ARM", .model = "Cortex-A53"},
      {.implementer = "0x41", .part = "0xd05", .vendor = "ARM", .model = "Cortex-A55"},
      {.implementer = "0x41", .part = "0xd07", .vendor = "ARM", .model = "Cortex-A57"},
      {.implementer = "0x41", .part = "0xd08", .vendor = "ARM", .model = "Cortex-A72"},
      {.implementer = "0x41", .part = "0xd0b", .vendor = "ARM", .model = "Cortex-A76"},
      {.implementer = "0x41", .part = "0xd0c", .vendor = "ARM", .model = "Neoverse-N1"},
      {.implementer = "0x41", .part = "0xd49", .vendor = "ARM", .model = "Neoverse-N2"},
      {.implementer = "0x41", .part = "0xd40", .vendor = "ARM", .model = "Neoverse-V1"},
      {.implementer = "0x41", .part = "0xd4f", .vendor = "ARM", .model = "Neoverse-V2"},
      {.implementer = "0xc0", .part = "0xac3", .vendor = "Ampere", .model = "Ampere-1"},
      {.implementer = "0x61", .part = "0x023", .vendor = "Apple", .model = "Firestorm-M1"},
      {.implementer = "0x51", .part = "0xc00", .vendor = "Qualcomm", .model = "Falkor"},
      {.implementer = "0x46", .part = "0x001", .vendor = "FUJITSU", .model = "A64FX"},
      // A part number belongs to its implementer: Qualcomm's 0xd08 is no Cortex-A72.
      {.implementer = "0x51", .part = "0xd08", .vendor = "Qualcomm", .model = "0xd08"},
      {.implementer = "0x41", .part = "0xdff", .vendor = "ARM", .model = "0xdff"},
      {.implementer = "0x7e", .part = "0x001", .vendor = "0x7e", .model = "0x001"},
      {.implementer = "0x41", .part = "0xd0c5", .vendor = "ARM", .model = "0xd0c5"},
      {.implementer = "41", .part = "d08", .vendor = "41", .model = "d08"},  // no 0x: not a code
      {.implementer = "0x", .part = "", .vendor = "0x", .model = ""},
      {.implementer = "", .part = "", .vendor = "", .model = ""},
  };
  for (const auto& c : kCases) {
    // The first operand has to be a std::string, as two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.implementer) + " " + c.part);
    EXPECT_EQ(platform::armImplementerName(c.implementer), c.vendor);
    // The whole code has to match: "0xd0c5" begins with the known "0xd0c" yet must not become
    // Neoverse-N1. Malformed and empty codes also come back unchanged instead of failing.
    EXPECT_EQ(platform::armPartName(c.implementer, c.part), c.model);
  }
}

}  // namespace
