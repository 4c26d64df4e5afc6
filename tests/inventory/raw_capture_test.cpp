#include "inventory/raw_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "inventory/stand_in_tools.h"
#include "payload/json_writer.h"
#include "support/helpers.h"

namespace {

using inventory_test::StandInTools;

exec::Context ctx() { return exec::Context::withTimeout(std::chrono::seconds(30)); }

// Each stand-in prints its name and its arguments, so the argument vector is checked too.
void addEchoTools(StandInTools& tools) {
  for (const char* name : {"lscpu", "lsblk", "dmidecode"}) {
    tools.add(name, std::string("printf '%s' \"") + name + " $*\"");
  }
}

TEST(CollectRawInfo, IncludeEntries) {
  const struct {
    const char* name;
    std::vector<std::string> include;
    payload::TextMap want;
  } kCases[] = {
      {.name = "any case, unknown entries ignored",
       .include = {"LSCPU", "dmidecode", "free"},
       .want = {{"dmidecode", "dmidecode -t 0,1,2,16,17"}, {"lscpu", "lscpu "}}},
      {.name = "lsblk with -a; entries with blanks are not recognised",
       .include = {"LsBlk", " lscpu", "dmidecode "},
       .want = {{"lsblk", "lsblk -a"}}},
      {.name = "empty list", .include = {}, .want = {}},
  };
  StandInTools tools;
  addEchoTools(tools);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory::collectRawInfo(ctx(), c.include, 0), c.want);
  }
}

TEST(CollectRawInfo, NameListedTwiceKeepsSecondRun) {
  StandInTools tools;
  std::string counter = tools.dir() / "count";
  tools.add("lscpu", "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                         counter + "'; printf 'run %s' $n");
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu", "LSCPU"}, 0);
  EXPECT_EQ(raw, (payload::TextMap{{"lscpu", "run 2"}}));
}

TEST(CollectRawInfo, FailingOrMissingToolLeavesNoKey) {
  StandInTools tools(/*only=*/true);  // dmidecode and lsblk are not found at all
  tools.add("lscpu", "echo 'partial output'; echo 'denied' >&2; exit 1");
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu", "lsblk", "dmidecode"}, 0);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(*payload::JsonWriter::write(raw), "{}");
}

TEST(CollectRawInfo, SizeCap) {
  const struct {
    const char* name;
    long outputBytes;
    std::int64_t maxKB;
    size_t want;
  } kCases[] = {
      {.name = "1 KB keeps the first 1024 bytes", .outputBytes = 1500, .maxKB = 1, .want = 1024},
      {.name = "output under the limit is whole", .outputBytes = 1000, .maxKB = 1, .want = 1000},
      {.name = "0 means 5120 KB", .outputBytes = 5242880 + 100, .maxKB = 0, .want = 5242880},
      {.name = "negative means 5120 KB", .outputBytes = 5242880 + 1, .maxKB = -3, .want = 5242880},
      {.name = "huge limit does not overflow", .outputBytes = 2000,
       .maxKB = std::numeric_limits<std::int64_t>::max(), .want = 2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandInTools tools;
    tools.add("lsblk", "head -c " + std::to_string(c.outputBytes) + " /dev/zero | tr '\\0' x");
    auto raw = inventory::collectRawInfo(ctx(), {"lsblk"}, c.maxKB);
    ASSERT_EQ(raw.count("lsblk"), 1u);
    EXPECT_EQ(raw["lsblk"].size(), c.want);
    EXPECT_EQ(raw["lsblk"].find_first_not_of('x'), std::string::npos);
  }
}

TEST(CollectRawInfo, CutInsideMultiByteCharacter) {
  StandInTools tools;
  // 1023 ASCII bytes, then "é" (0xC3 0xA9): the cut at 1024 bytes keeps only 0xC3.
  tools.add("lscpu", "head -c 1023 /dev/zero | tr '\\0' a; printf '\\303\\251 tail'");
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu"}, 1);
  ASSERT_EQ(raw["lscpu"].size(), 1024u);
  EXPECT_EQ(raw["lscpu"].back(), '\xc3');
  std::string json = *payload::JsonWriter::write(raw);
  EXPECT_EQ(json, "{\n  \"lscpu\": \"" + std::string(1023, 'a') + "\\ufffd\"\n}");
}

TEST(CollectRawInfo, DryRun) {
  StandInTools tools(/*only=*/true);
  exec::dryRun = true;
  auto raw = inventory::collectRawInfo(ctx(), {"lscpu", "LSBLK", "dmidecode", "free"}, 1);
  EXPECT_EQ(raw, (payload::TextMap{{"dmidecode", "DRY RUN OUTPUT"},
                                   {"lsblk", "DRY RUN OUTPUT"},
                                   {"lscpu", "DRY RUN OUTPUT"}}));
}

}  // namespace
