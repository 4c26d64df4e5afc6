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
  exec::debugf("Payload JSON ({} octets) : {}", big.size(), exec::TextBlock{big});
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

// Values come from outside (a hostname, a tool's line, the configuration): their control bytes
// are escaped and URL passwords redacted; the format, the client's own text, is written as it is.
TEST(DebugLog, ValuesAreShownSafely) {
  exec::debug = true;
  const std::string hostname = "h\x1b]0;t\x07\n[DEBUG] faux";
  testing::internal::CaptureStdout();
  exec::debugf("Hôte {} ({} Mo, {:.2f}) {}", hostname, 3, 1.5, "url:http://u:pw@b/api");
  exec::debugf("Bloc : {}", exec::TextBlock{"{\n  \"a\": \"\x1b\"\n}"});
  const std::string out = testing::internal::GetCapturedStdout();
  exec::debug = false;
  EXPECT_EQ(out,
            "[DEBUG] Hôte h\\x1b]0;t\\x07\\x0a[DEBUG] faux (3 Mo, 1.50) url:http://u:xxxxx@b/api\n"
            "[DEBUG] Bloc : {\n  \"a\": \"\\x1b\"\n}\n");
}

}  // namespace
