/*
 * Pins the exact text that the JSON writer and the one-line trace produce, comparing whole strings
 * where layout matters. Small local records describe themselves through a static fields() tuple of
 * names and member pointers, and both outputs walk that tuple, so one record serves the layout
 * test and the trace test. The escape table is shared too: one test feeds each case alone, another
 * buries it in long text. A write yields a result that has to be checked before the document in it
 * is read.
 */
#include "payload/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "payload/records.h"
#include "payload/trace_line.h"

namespace {

// The appender adds to a string the caller owns; starting from an empty one leaves just the
// literal to compare.
std::string num(double v) {
  std::string s;
  payload::appendJsonNumber(s, v);
  return s;
}

std::string str(std::string_view v) {
  std::string s;
  payload::appendJsonString(s, v);
  return s;
}

// Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside that range
// the shortest digits that read back as the same double get an exponent. So 0.0000005 becomes
// 5e-7, without zero padding in the exponent, while 1e20 is written out in 21 digits. Negative
// zero loses its sign.
TEST(JsonNumber, ShortestFormWithExponentSwitch) {
  const struct {
    double value;
    const char* want;
  } kCases[] = {
      {0, "0"},
      {-0.0, "0"},
      {57, "57"},
      {100, "100"},
      {0.4, "0.4"},
      {1234.57, "1234.57"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},  // lower bound of plain notation
      {0.0000005, "5e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  // upper bound switches to exponent form
      {1.2345e22, "1.2345e+22"},
      {-2e-300, "-2e-300"},
      {123456789012, "123456789012"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(num(c.value), c.want);
  }
}

// `in` is a std::string because one input holds a NUL byte, at which a C string would end. `want`
// is the full literal, quotes included.
struct EscapeCase {
  std::string in;
  const char* want;
};
const EscapeCase kEscapeCases[] = {
    {"plain", R"("plain")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
    {"\x1b[31m", R"("\u001b[31m")"},
    {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
    {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
    {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"\xff", R"("\ufffd")"},
    {"a\xc3", R"("a\ufffd")"},                              // truncated sequence at the end
    {"\xc3(", R"("\ufffd(")"},                              // bad continuation byte
    {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong encoding
    {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
    {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    {"\x7f", "\"\x7f\""},
    // C1 controls (a terminal acts on U+009B as on ESC [); U+00A0 is the first text after them.
    {"\xc2\x80|\xc2\x9b|\xc2\x9f|\xc2\xa0", "\"\\u0080|\\u009b|\\u009f|\xc2\xa0\""},
};

TEST(JsonString, Escapes) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(str(c.in), c.want);
  }
}

// One document with both kinds of string member, and with two members that can hold the same
// shared text.
struct Texts {
  payload::SharedText shared;
  payload::SharedText again;
  std::string own;
  static constexpr auto fields() {
    using T = Texts;
    return std::tuple{payload::Field{"shared", &T::shared}, payload::Field{"again", &T::again},
                      payload::Field{"own", &T::own}};
  }
};

// A long text (a raw tool output) is scanned eight bytes at a time, and in a document counted
// once however many times it is held: each case, at every offset within eight bytes of a long
// plain text, gives the literal it gives alone.
TEST(JsonString, LongTextsEscapeLikeShortOnes) {
  for (const auto& c : kEscapeCases) {
    // Nine offsets move the case through each position of an eight-byte word and back to the
    // first, since 4096 and 4104 are aligned alike.
    for (size_t offset = 0; offset < 9; ++offset) {
      SCOPED_TRACE(std::string(c.want) + " at offset " + std::to_string(offset));
      const std::string before(4096 + offset, 'a'), after(13, 'b');
      const std::string in = before + c.in + after;
      // Strips the quotes from the expected literal: the seven characters of "plain" with its
      // quotes become five, taken from index 1.
      const std::string inner(c.want + 1, std::strlen(c.want) - 2);
      const std::string want = "\"" + before + inner + after + "\"";
      EXPECT_EQ(str(in), want);
      Texts t{.shared = in, .own = in};
      // Assigned from `shared` instead of built from `in` again, so the document holds one text
      // twice; `own` repeats the bytes in a string of its own.
      t.again = t.shared;
      auto doc = payload::JsonWriter::write(t);
      ASSERT_TRUE(doc);
      EXPECT_EQ(*doc, "{\n  \"shared\": " + want + ",\n  \"again\": " + want +
                          ",\n  \"own\": " + want + "\n}");
    }
  }
}

struct Inner {
  std::string name;
  std::int64_t count = 0;
  static constexpr auto fields() {
    return std::tuple{payload::Field{"name", &Inner::name}, payload::Field{"count", &Inner::count}};
  }
};

// The third argument on the last field leaves its key out while the map is empty. The other empty
// members keep their keys: null for an unset optional, [] for an empty vector.
struct Outer {
  bool flag = false;
  std::optional<double> maybe;
  std::optional<std::vector<std::string>> never;
  std::vector<Inner> empty;
  std::vector<Inner> items;
  std::map<std::string, double> values;
  std::optional<std::map<std::string, std::string>> absentMap;
  std::map<std::string, std::string> omitted;
  static constexpr auto fields() {
    using T = Outer;
    return std::tuple{payload::Field{"flag", &T::flag},
                      payload::Field{"maybe", &T::maybe},
                      payload::Field{"never", &T::never},
                      payload::Field{"empty", &T::empty},
                      payload::Field{"items", &T::items},
                      payload::Field{"values", &T::values},
                      payload::Field{"absent_map", &T::absentMap},
                      payload::Field{"omitted", &T::omitted, true}};
  }
};

// Record members keep the order of fields(), whereas map entries follow std::map's byte order:
// "Alpha" comes first because capitals sort before lower case. `omitted` is still empty here, so
// no comma may follow absent_map.
TEST(JsonWriter, LayoutKeyOrderAndEmptyValues) {
  Outer o;
  o.items = {{"x", 1}, {"y", 2}};
  o.values = {{"zeta", 1}, {"Alpha", 0.5}, {"beta", 2}};
  auto doc = payload::JsonWriter::write(o);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({
  "flag": false,
  "maybe": null,
  "never": null,
  "empty": [],
  "items": [
    {
      "name": "x",
      "count": 1
    },
    {
      "name": "y",
      "count": 2
    }
  ],
  "values": {
    "Alpha": 0.5,
    "beta": 2,
    "zeta": 1
  },
  "absent_map": null
})");
  // One entry is enough to bring the key back. It is last in fields(), so the searched text runs
  // on to the document's closing brace.
  o.omitted["k"] = "v";
  doc = payload::JsonWriter::write(o);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"omitted\": {\n    \"k\": \"v\"\n  }\n}"), std::string::npos) << *doc;
}

// JSON has no literal for NaN or infinity, so one such value deep inside the results must give an
// error and no document, not a partial one.
TEST(JsonWriter, NonFiniteNumberFailsWholeDocument) {
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    payload::FinalPayload p;
    p.results.network.jitter_ms = bad;
    const auto doc = payload::JsonWriter::write(p);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.fault().kind, base::ErrorKind::Invalid);
    EXPECT_TRUE(doc.error().starts_with("json: unsupported value: ")) << doc.error();
  }
}

// Only the script version is set, so the rest shows what each default turns into. The key raw_info
// exists at two levels with different rules: the top-level one disappears while empty, the one
// under hardware stays as null.
TEST(JsonWriter, PayloadSkeletonHasEveryKeyAndReadsBack) {
  payload::FinalPayload p;
  p.bench_script_version = "1.6.6";
  auto doc = payload::JsonWriter::write(p);
  ASSERT_TRUE(doc);
  auto j = nlohmann::json::parse(*doc);
  EXPECT_FALSE(j.contains("raw_info"));  // left out while empty
  EXPECT_TRUE(j["hardware"]["raw_info"].is_null());
  EXPECT_TRUE(j["results"]["gpu"]["score"].is_null());
  EXPECT_TRUE(j["results"]["gpu"]["glmark2_score"].is_null());
  EXPECT_EQ(j["hardware"]["pci_devices"], nlohmann::json::array());
  EXPECT_EQ(j["hardware"]["sensors"]["disk_temps_c"], nlohmann::json::object());
  EXPECT_TRUE(j["hardware"]["usb_devices"].is_null());
  // nlohmann sorts keys; the writer's order shows in the text itself.
  EXPECT_LT(doc->find("\"device_identifier\""), doc->find("\"bench_script_version\""));
  EXPECT_LT(doc->find("\"hardware\""), doc->find("\"results\""));
  EXPECT_EQ(doc->front(), '{');
  EXPECT_EQ(doc->back(), '}');
}

// The trace keeps the same field and map order as the JSON, but prints unset optionals as <nil>,
// leaves strings unquoted and ignores the omit flag, so the empty `omitted` shows as map[].
TEST(TraceLine, OneLineWithFieldNames) {
  Outer o;
  o.items = {{"x", 1}};
  o.values = {{"b", 0.2}, {"a", 0.4}};
  EXPECT_EQ(payload::trace(o),
            "{flag:false maybe:<nil> never:<nil> empty:[] items:[{name:x count:1}] "
            "values:map[a:0.4 b:0.2] absent_map:<nil> omitted:map[]}");
  // Small numbers switch notation earlier than in JSON: 0.00001 becomes 1e-05, with a two-digit
  // exponent, where the JSON writer stays plain down to 0.000001.
  EXPECT_EQ(payload::traceNumber(1e21), "1e+21");
  EXPECT_EQ(payload::traceNumber(0.00001), "1e-05");
  EXPECT_EQ(payload::traceNumber(480), "480");
  EXPECT_EQ(payload::traceNumber(-0.25), "-0.25");
  EXPECT_EQ(payload::traceNumber(0.0001), "0.0001");
  EXPECT_EQ(payload::traceNumber(1.2345678901234568e20), "123456789012345680000");
}

}  // namespace
