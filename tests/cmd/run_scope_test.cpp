#include "cmd/run_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "exec/context.h"
#include "exec/switches.h"
#include "exec/tool_temp_dir.h"

namespace {

// Whatever way the run leaves its scope, the tools' scratch directory goes and the deadline is
// cancelled: a return and an exception alike.
TEST(RunScope, ReleasesOnReturnAndOnException) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "exception" : "return");
    std::string scratch;
    exec::Context kept = exec::Context::background();
    try {
      cmd::RunScope scope;
      ASSERT_TRUE(scope.makeScratch().ok());
      scratch = exec::toolTempDir();
      ASSERT_FALSE(scratch.empty());
      ASSERT_EQ(access(scratch.c_str(), F_OK), 0);
      kept = scope.startDeadline(3600);
      ASSERT_FALSE(kept.done());
      if (throwing) throw std::runtime_error("out of the run");
    } catch (const std::runtime_error&) {
    }
    EXPECT_NE(access(scratch.c_str(), F_OK), 0) << scratch << " left behind";
    EXPECT_TRUE(exec::toolTempDir().empty());
    EXPECT_TRUE(kept.canceled());
  }
}

}  // namespace
