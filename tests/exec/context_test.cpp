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

namespace {

// A pause lasts its wait unless its context ends first; a context already done does not wait.
TEST(Pause, EndsAtItsWaitOrAtTheContext) {
  using namespace std::chrono_literals;
  const auto elapsed = [](const exec::Context& ctx, std::chrono::milliseconds wait, bool want) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exec::pause(ctx, wait), want);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(elapsed(exec::Context::background(), 50ms, true), 50ms);
  EXPECT_LT(elapsed(exec::Context::withTimeout(20ms), 10s, false), 5s);
  exec::Context cancelled = exec::Context::background();
  cancelled.cancel();
  EXPECT_LT(elapsed(cancelled, 10s, false), 5s);
}

}  // namespace
