/*
 * Builds contexts from extreme second counts and checks that zero or negative ones have expired at
 * once while huge ones stay open.
 */
#include "exec/context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(Context, SecondsFromTheConfigurationNeverOverflow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // 9223372036 is the largest whole number of seconds whose nanosecond count fits in 64 signed
  // bits; kMax goes far beyond it.
  const struct {
    std::int64_t seconds;
    bool done;
  } kCases[] = {
      {0, true},
      {-1, true},
      // Beyond about -292 years the count in nanoseconds wrapped into the far future.
      {-9300000000, true},
      {kMin, true},
      {1, false},
      {9223372036, false},
      {kMax, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    const auto ctx = exec::Context::withTimeoutSeconds(c.seconds);
    EXPECT_EQ(ctx.done(), c.done);
    EXPECT_EQ(ctx.err(), c.done ? "context deadline exceeded" : "");
    EXPECT_FALSE(ctx.canceled());
  }
}

}  // namespace
