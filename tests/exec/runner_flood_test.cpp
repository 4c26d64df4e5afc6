// A tool that floods a stream is stopped at the stream limit instead of being read to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "exec/runner.h"
#include "support/helpers.h"

namespace {

TEST(RunnerFlood, StreamsBeyond128MiBStopTheTool) {
  const struct {
    const char* name;
    const char* redirect;
  } kCases[] = {{"stdout", ""}, {"stderr", " >&2"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // 1 GiB stands for "without end"; the marker tells whether the tool got to the end.
    const std::string script = std::string("yes flood | head -c 1073741824") + c.redirect +
                               "\necho finished > " + (dir / "marker");
    auto r =
        exec::safeRun(exec::Context::withTimeout(std::chrono::seconds(60)), "sh", {"-c", script});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("output larger than 134217728 bytes: "))
        << r.error().substr(0, 80);
    EXPECT_LE(r.error().size(),
              std::string("output larger than 134217728 bytes: ").size() + (128u << 20));
    EXPECT_EQ(testsupport::readFile(dir / "marker"), "");
  }
}

TEST(RunnerFlood, OutputJustBelowTheLimitIsKept) {
  auto r = exec::safeRun(exec::Context::withTimeout(std::chrono::seconds(60)), "sh",
                         {"-c", "head -c 134217728 /dev/zero"});
  ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
  EXPECT_EQ(r.value().size(), 128u << 20);
}

}  // namespace
