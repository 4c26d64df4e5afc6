// One member read back from a serialised document by its structure: only the top level counts,
// escapes are decoded, and a text that is no well-formed object gives nothing.
#include "payload/json_member.h"

#include <gtest/gtest.h>

#include "payload/time_text.h"

namespace {

TEST(JsonMember, TopLevelTextByStructure) {
  const struct {
    const char* name;
    std::string json;
    std::optional<std::string> value;
  } kCases[] = {
      {"as the writer lays it out", "{\n  \"a\": 1,\n  \"k\": \"v\"\n}", "v"},
      {"on one line, any spacing", "{\"a\":[1,{\"k\":\"no\"}],\"k\" :\t\"v\"}", "v"},
      {"only nested", "{\"raw\": {\"k\": \"nested\"}}", std::nullopt},
      // The bytes of the member inside a text, at the indentation a match on bytes looked for.
      {"only inside a text", "{\"raw\": \"\\n  \\\"k\\\": \\\"fake\\\"\"}", std::nullopt},
      {"escapes decoded", R"({"k": "a\"b\\c\u00e9\ud83d\ude00\u003c"})",
       "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80<"},
      {"an escaped key", R"({"\u006b": "v"})", "v"},
      {"the last of two wins", R"({"k": "first", "k": "second"})", "second"},
      {"not a text", R"({"k": 12})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"an array", R"(["k", "v"])", std::nullopt},
      {"cut short", R"({"k": "v", "a": [1, 2)", std::nullopt},
      {"a control byte in a text", "{\"k\": \"a\nb\"}", std::nullopt},
      {"a lone surrogate", R"({"k": "\ud83d"})", std::nullopt},
      {"deep nesting", "{\"a\": " + std::string(100000, '[') + "}", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload::topLevelText(c.json, "k"), c.value);
  }
}

TEST(JsonMember, CollectedAtMustBeAUtcSecond) {
  EXPECT_EQ(payload::collectedAtOf("{\"collected_at\": \"2027-01-02T07:40:00Z\"}"),
            "2027-01-02T07:40:00Z");
  EXPECT_EQ(payload::collectedAtOf("{\"collected_at\": \"2027-02-30T07:40:00Z\"}"), std::nullopt);
  EXPECT_EQ(payload::collectedAtOf("{\"collected_at\": \"2027-01-02 07:40:00\"}"), std::nullopt);
  EXPECT_EQ(payload::utcSeconds(*payload::parseUtcSeconds("2028-02-29T23:59:59Z")),
            "2028-02-29T23:59:59Z");
}

}  // namespace
