// The machine id of the document, from fixture roots and, where systemd-id128 exists, against
// systemd's own application-specific id of this machine.
#include "platform/machine_id.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/helpers.h"

namespace {

using testsupport::TempDir;

// A valid file holds exactly 32 hexadecimal digits and at most one line end. The result is a UUID
// derived from them, not the digits themselves, and anything else gives an empty string.
TEST(MachineId, FromTheRootsMachineIdFile) {
  const struct {
    const char* what;
    const char* content;  // nullptr: no file
    const char* id;
  } kCases[] = {
      // Worked out with Python's hmac over the same application id.
      {"as systemd writes it", "0123456789abcdef0123456789abcdef\n",
       "959a55e4-eb65-4784-88ea-b26042659b30"},
      {"without the line end", "0123456789abcdef0123456789abcdef",
       "959a55e4-eb65-4784-88ea-b26042659b30"},
      {"upper case reads the same", "0123456789ABCDEF0123456789ABCDEF\n",
       "959a55e4-eb65-4784-88ea-b26042659b30"},
      {"missing", nullptr, ""},
      {"empty (an image prepared for cloning)", "", ""},
      {"before the first boot", "uninitialized\n", ""},
      {"all zeros", "00000000000000000000000000000000\n", ""},
      {"one digit short", "0123456789abcdef0123456789abcde\n", ""},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n", ""},
      {"a second line", "0123456789abcdef0123456789abcdef\n\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    // The directory exists in each case, so the missing row is about the file alone.
    std::filesystem::create_directories(root / "etc");
    if (c.content) testsupport::writeFile(root / "etc/machine-id", c.content);
    EXPECT_EQ(platform::machineId(platform::Root(root.path())), c.id);
  }
}

// The application id on the command line has to be the one that machineId uses, or the two results
// cannot agree.
TEST(MachineId, SameAsSystemdsApplicationSpecificId) {
  auto r = testsupport::runProcess(
      {"systemd-id128", "machine-id", "--uuid", "--app-specific=54c3f8dc56f54b57ad0ead70a70f9bdf"});
  // Status 127 is the usual sign that a program was not found, so it is told apart before the
  // general failure below.
  if (r.status == 127) GTEST_SKIP() << "no systemd-id128 here";
  if (r.status != 0) GTEST_SKIP() << "this machine has no machine id: " << r.err;
  // The tool ends its output with a line end, which machineId does not return.
  EXPECT_EQ(platform::machineId() + "\n", r.out);
}

}  // namespace
