/*
 * Feeds meminfo text to parseMeminfo and checks that its kB figures come back as bytes, with an
 * estimate where MemAvailable is missing. Text without MemTotal and a root without files have to
 * end in an error.
 */
#include "platform/meminfo.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kKiB = 1024;

TEST(Meminfo, Figures) {
  const struct {
    const char* name;
    const char* text;
    // Used is total less available, not total less free: 16777216 - 10485760 = 6291456 in the
    // first row. The second adds 1000000 + 100000 + 2000000 + 300000 = 3400000, and Shmem is not
    // taken off. In the third, 900 + 900 = 1800 is cut to 1000, as used would otherwise wrap below
    // zero.
    std::uint64_t total, available, used, shared;
  } kCases[] = {
      {.name = "16 GiB, 10 GiB available",
       .text = "MemTotal:       16777216 kB\nMemFree:         1048576 kB\n"
               "MemAvailable:   10485760 kB\nShmem:            262144 kB\n",
       .total = 16777216 * kKiB,
       .available = 10485760 * kKiB,
       .used = 6291456 * kKiB,
       .shared = 262144 * kKiB},
      // Kernels before 3.14 have no MemAvailable: free + buffers + page cache + reclaimable.
      {.name = "no MemAvailable",
       .text = "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nBuffers:"
               "          100000 kB\nCached:          2000000 kB\nSwapCached:            0 kB\n"
               "Shmem:             50000 kB\nSReclaimable:     300000 kB\n",
       .total = 8000000 * kKiB,
       .available = 3400000 * kKiB,
       .used = 4600000 * kKiB,
       .shared = 50000 * kKiB},
      {.name = "estimate capped at the total",
       .text = "MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 900 kB\n",
       .total = 1000 * kKiB,
       .available = 1000 * kKiB,
       .used = 0,
       .shared = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = platform::parseMeminfo(c.text);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->total, c.total);
    EXPECT_EQ(m->available, c.available);
    EXPECT_EQ(m->used, c.used);
    EXPECT_EQ(m->shared, c.shared);
  }
  EXPECT_FALSE(platform::parseMeminfo("MemFree: 12 kB\n").ok());
  EXPECT_FALSE(platform::parseMeminfo("").ok());
  EXPECT_FALSE(platform::virtualMemory(platform::Root("/nonexistent-root")).ok());
}

}  // namespace
