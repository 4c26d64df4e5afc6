#include "exec/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

TEST(Atoi, EdgeCases) {
  const struct {
    const char* text;
    std::int64_t want;
  } kCases[] = {
      {"", 0},
      {"abc", 0},
      {"4.5", 0},
      {" 42", 0},                   // the first piece before a space is empty
      {"42\t7", 0},                 // a tab does not split
      {"12345678901234567890", 0},  // out of range
      {"-17 C", -17},
      {"+5", 5},
      {"\t42\n", 42},
      {"512 MiB", 512},
      {"45\n", 45},
      {"007", 7},
      {"+-5", 0},
      {"-", 0},
      {"1,000", 0},
      {"\xc2\xa0"
       "9",
       9},  // Unicode no-break space is trimmed
      {"\xc0\x89"
       "9",
       0},                   // an overlong tab is no character, so no white space
      {"9\xe0\x82\xa0", 0},  // nor an overlong no-break space at the end
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exec::atoi(c.text), c.want);
  }
}

// One table for both whole-text parsers, so the integer and the real rules cannot drift apart.
TEST(ParseNumber, WholeTextOnly) {
  // INT64_MAX has no exact double: 9223372036854775807.0 rounds to 2^63, so that row and the one
  // just past int64 expect the same real.
  const struct {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
  } kCases[] = {
      {"42", 42, 42},
      {"-17", -17, -17},
      {"+5", 5, 5},
      {"007", 7, 7},
      {"+-5", std::nullopt, std::nullopt},  // one sign only
      {"++5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 42", std::nullopt, std::nullopt},  // nothing around the number, not even blanks
      {"42\n", std::nullopt, std::nullopt},
      {"4.5", std::nullopt, 4.5},
      {".5", std::nullopt, 0.5},
      {"-0.25", std::nullopt, -0.25},
      {"+1e3", std::nullopt, 1000},
      {"1e", std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},  // past int64
      {"1e999", std::nullopt, std::nullopt},                         // past double
      {"0x10", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"-Infinity", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // An empty optional never equals one holding 0, so a failed parse cannot pass as zero.
    EXPECT_EQ(exec::parseInt(c.text), c.integer);
    EXPECT_EQ(exec::parseReal(c.text), c.real);
  }
}

TEST(Round2, EdgeCases) {
  EXPECT_EQ(exec::round2(1234.5678), 1234.57);
  // 2.675 * 100 comes out as exactly 267.5 in double and rounds up, whereas 1.005 * 100 falls just
  // below 100.5 and rounds down.
  EXPECT_EQ(exec::round2(2.675), 2.68);
  EXPECT_EQ(exec::round2(1.005), 1.0);
  EXPECT_EQ(exec::round2(0.125), 0.13);
  EXPECT_EQ(exec::round2(-0.125), -0.13);
  double negZero = exec::round2(-0.004);
  EXPECT_EQ(negZero, 0.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(negZero));
  EXPECT_TRUE(std::isnan(exec::round2(NAN)));
  // Scaling 1e307 by 100 exceeds the double range.
  EXPECT_TRUE(std::isinf(exec::round2(1e307)));
}

TEST(AveragePositive, EdgeCases) {
  EXPECT_EQ(exec::averagePositive({0, 0}), 0);
  // Values that are not positive leave the divisor too: the result is 5 / 1, not 2 / 2.
  EXPECT_EQ(exec::averagePositive({-3, 5}), 5);
  EXPECT_EQ(exec::averagePositive({NAN, 4}), 4);
  EXPECT_EQ(exec::averagePositive({2, 6}), 4);
  EXPECT_TRUE(std::isinf(exec::averagePositive({INFINITY, 1})));
  EXPECT_EQ(exec::maxFloat(1, 2), 2);
  EXPECT_EQ(exec::maxFloat(3, 2), 3);
}

TEST(ConvertFloat, OnlyNumbersCount) {
  auto doc = nlohmann::json::parse(R"({"n": 2.5, "z": 0, "t": true, "o": {}, "s": "3", "i": 7})");
  EXPECT_EQ(exec::convertFloat(&doc["n"]), 2.5);
  EXPECT_EQ(exec::convertFloat(&doc["z"]), 0);
  // A boolean is not read as 1, nor is the string "3" below as 3.
  EXPECT_EQ(exec::convertFloat(&doc["t"]), 0);
  EXPECT_EQ(exec::convertFloat(&doc["o"]), 0);
  EXPECT_EQ(exec::convertFloat(&doc["s"]), 0);
  EXPECT_EQ(exec::convertFloat(&doc["i"]), 7);
  EXPECT_EQ(exec::convertFloat(nullptr), 0);
}

}  // namespace
