/*
 * Builds small SMBIOS tables with the builder, runs them through parseSmbios and checks the two
 * clocks that processorSpeeds reports. The current and maximum figures are looked up separately: a
 * structure holding 0 for one of them, or too short to hold it, is passed over for that figure
 * only. With no type 4 structure both come out as 0.
 */
#include "platform/smbios_processor.h"

#include <gtest/gtest.h>

#include "platform/smbios_builder.h"

namespace {

using namespace smbiostest;

platform::ProcessorSpeeds speedsOf(const std::vector<Structure>& structures) {
  Table t = table(structures);
  // A failed parse marks the test as failed but does not stop it. The default ProcessorSpeeds is
  // returned then, because value() may be asked only of a good result.
  auto info = platform::parseSmbios(entryPoint64(t), t.bytes);
  EXPECT_TRUE(info.ok()) << info.error();
  return info.ok() ? platform::processorSpeeds(info.value()) : platform::ProcessorSpeeds{};
}

TEST(SmbiosProcessorSpeeds, FirstStructureThatKnowsEachFigure) {
  const struct {
    const char* name;
    std::vector<Structure> structures;
    std::uint16_t current;
    std::uint16_t max;
  } kCases[] = {
      {.name = "one socket",
       .structures = {type4(2600, 2000), endOfTable()},
       .current = 2000,
       .max = 2600},
      // An empty socket first, as two-socket boards with one processor list it.
      {.name = "empty socket first",
       .structures = {type4(0, 0), type4(3000, 2800, 0x1A, 0x0401), endOfTable()},
       .current = 2800,
       .max = 3000},
      {.name = "each figure from its own structure",
       .structures = {type4(3500, 0), type4(3000, 2800, 0x1A, 0x0401), endOfTable()},
       .current = 2800,
       .max = 3500},
      // Cut before Current Speed: only Max Speed lies inside.
      {.name = "short structure",
       .structures = {type4(2600, 2000, 0x16), endOfTable()},
       .current = 0,
       .max = 2600},
      {.name = "no processor structure",
       .structures = {type16({}), endOfTable()},
       .current = 0,
       .max = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::ProcessorSpeeds got = speedsOf(c.structures);
    EXPECT_EQ(got.currentMhz, c.current);
    EXPECT_EQ(got.maxMhz, c.max);
  }
}

}  // namespace
