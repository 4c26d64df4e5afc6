#include "exec/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

TEST(Atoi, EdgeCases) {
  const struct {
    const char* text;
    std::int64_t want;
  } kCases[] = {
      {"", 0},
      {"abc", 0},
      {"4.5", 0},
      {" 42", 0},               // the first piece before a space is empty
      {"42\t7", 0},             // a tab does not split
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
      {"\xc2\xa0" "9", 9},  // Unicode no-break space is trimmed
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exec::atoi(c.text), c.want);
  }
}

TEST(Round2, EdgeCases) {
  EXPECT_EQ(exec::round2(1234.5678), 1234.57);
  EXPECT_EQ(exec::round2(2.675), 2.68);
  EXPECT_EQ(exec::round2(1.005), 1.0);
  EXPECT_EQ(exec::round2(0.125), 0.13);
  EXPECT_EQ(exec::round2(-0.125), -0.13);
  double negZero = exec::round2(-0.004);
  EXPECT_EQ(negZero, 0.0);
  EXPECT_TRUE(std::signbit(negZero));
  EXPECT_TRUE(std::isnan(exec::round2(NAN)));
  EXPECT_TRUE(std::isinf(exec::round2(1e307)));
}

TEST(AveragePositive, EdgeCases) {
  EXPECT_EQ(exec::averagePositive({0, 0}), 0);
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
  EXPECT_EQ(exec::convertFloat(&doc["t"]), 0);
  EXPECT_EQ(exec::convertFloat(&doc["o"]), 0);
  EXPECT_EQ(exec::convertFloat(&doc["s"]), 0);
  EXPECT_EQ(exec::convertFloat(&doc["i"]), 7);
  EXPECT_EQ(exec::convertFloat(nullptr), 0);
}

}  // namespace
