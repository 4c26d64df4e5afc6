#include "exec/debug_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "exec/switches.h"
#include "support/helpers.h"

namespace {

// Lines are written in pieces as they are formatted: one far longer than a piece, after the first
// line of the process, still reaches standard output and debug.log whole and in order.
TEST(DebugLog, LongLinesArriveWholeInBothPlaces) {
  testsupport::TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  exec::debug = true;
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + (i % 7 ? " " : "\n");
  testing::internal::CaptureStdout();
  exec::debugf("premier {}", 1);
  exec::debugf("Payload JSON ({} octets) : {}", big.size(), big);
  exec::debugf("{}", "");
  const std::string out = testing::internal::GetCapturedStdout();
  exec::debug = false;
  const std::string want = "[DEBUG] premier 1\n[DEBUG] Payload JSON (" +
                           std::to_string(big.size()) + " octets) : " + big + "\n[DEBUG] \n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(testsupport::readFile(dir / "debug.log"), want);
  exec::closeDebugLog();
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
