// The printers: the format is written as it stands, every text value escaped, whatever its place
// in the line.
#include "exec/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What another user can put in a directory name, a configuration value or a tool's error line.
const std::string kHostile = "d\x1b]0;t\x07\n<0>x\xc2\x9b\xff\x7f";
const std::string kShown = "d\\x1b]0;t\\x07\\x0a<0>x\\xc2\\x9b\\xff\\x7f";

TEST(Console, TextValuesAreEscapedWhereverTheyStand) {
  const std::string path = "/tmp/" + kHostile;
  const std::string_view view = kHostile;
  testing::internal::CaptureStdout();
  exec::say("INFO: Payload mis en attente dans {}\n", path);
  exec::say("{} : {} ({:.1f} s, {}, {})\n", view, kHostile.c_str(), 1.5, 42, true);
  exec::say("[{}/{}] {:<12} {}\n", 6, 6, "N\x1b", kHostile);  // padded: width of the shown text
  exec::say("{}{}\n", '\x1b', 'a');
  exec::say("{}", exec::TextBlock{"R\xc3\xa9sum\xc3\xa9 :\n  a\x1b[2J\n"});  // line ends kept
  exec::say("100% {{fixe}} {}\n", "{} %s %d");  // a value's braces and percents stay text
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "INFO: Payload mis en attente dans /tmp/" + kShown + "\n" + kShown + " : " +
                     kShown +
                     " (1.5 s, 42, true)\n"
                     "[6/6] N\\x1b        " +
                     kShown +
                     "\n"
                     "\\x1ba\n"
                     "Résumé :\n  a\\x1b[2J\n"
                     "100% {fixe} {} %s %d\n");
}

TEST(Console, ErrorsGoToStandardErrorEscaped) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  exec::sayError("unexpected argument: {}\n{}", kHostile, exec::TextBlock{"Usage:\n"});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "unexpected argument: " + kShown + "\nUsage:\n");
}

}  // namespace
