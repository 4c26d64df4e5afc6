#include "exec/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownSafely, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string in;
    const char* want;
  } kCases[] = {
      {"eth0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "eth0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\tb", "a\tb"},  // tab stays
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("\x00\x1f\n\r", 4), "\\x00\\x1f\\x0a\\x0d"},
      {"\x7f", "\\x7f"},
      // C1 controls, U+0080 to U+009F; U+00A0 is text.
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0"},
      {"\xff", "\\xff"},
      {"a\xc3", "a\\xc3"},                           // truncated sequence at the end
      {"\xc3(", "\\xc3("},                           // bad continuation byte
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(exec::shownSafely(c.in), c.want);
  }
  EXPECT_EQ(exec::shownSafely("a\nb\x1b\n", /*keepLineEnds=*/true), "a\nb\\x1b\n");
}

TEST(RedactCredentials, HidesEveryURLPassword) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"http://u:pw@host:8007/api", "http://u:xxxxx@host:8007/api"},
      {"{url:https://u:p%40ss@h} {url:http://v:q@i/x?y=1}",
       "{url:https://u:xxxxx@h} {url:http://v:xxxxx@i/x?y=1}"},
      {"POST \"http://u:a@b@h/\": refused", "POST \"http://u:xxxxx@h/\": refused"},  // '@' in it
      {"http://user@host/api", "http://user@host/api"},                              // no password
      {"http://host/a@b:c", "http://host/a@b:c"},  // '@' in the path
      {"http://h:8007/ then mail a:b@c", "http://h:8007/ then mail a:b@c"},
      {"no url at all: x@y", "no url at all: x@y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(exec::redactCredentials(c.in), c.want);
  }
}

}  // namespace
