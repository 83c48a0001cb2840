#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.hpp"

using namespace lumio;
using namespace std::chrono_literals;

TEST(FloatG, TableOfForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3.5, "3.5"},         {100000, "100000"},   {1e6, "1e+06"},          {123456789, "1.23456789e+08"},
      {1e-5, "1e-05"},      {0.0001, "0.0001"},   {-2.25, "-2.25"},        {0, "0"},
      {0.1, "0.1"},         {1e21, "1e+21"},      {1.5e-5, "1.5e-05"},     {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtx::float_g(c.v), c.want) << c.want;
}

TEST(FloatJson, TableOfForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1e6, "1000000"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {0.000001, "0.000001"}, {12.5, "12.5"}, {-0.5, "-0.5"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtx::float_json(c.v), c.want) << c.want;
}

TEST(Duration, GoForms) {
  EXPECT_EQ(fmtx::duration(24h), "24h0m0s");
  EXPECT_EQ(fmtx::duration(30s), "30s");
  EXPECT_EQ(fmtx::duration(0s), "0s");
  EXPECT_EQ(fmtx::duration(1500ms), "1.5s");
  EXPECT_EQ(fmtx::duration(250ms), "250ms");
  EXPECT_EQ(fmtx::duration(90min), "1h30m0s");
  EXPECT_EQ(fmtx::duration(1500us), "1.5ms");
  EXPECT_EQ(fmtx::duration(42ns), "42ns");
  EXPECT_EQ(fmtx::duration(-2s), "-2s");
}

TEST(Rfc3339, OffsetsAndFractions) {
  EXPECT_EQ(fmtx::rfc3339({0, 0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(fmtx::rfc3339({1714557600, 0, 8 * 3600}), "2024-05-01T18:00:00+08:00");
  EXPECT_EQ(fmtx::rfc3339({1714557600, 0, -(5 * 3600 + 30 * 60)}), "2024-05-01T04:30:00-05:30");
  EXPECT_EQ(fmtx::rfc3339_nano({1714557600, 120000000, 0}), "2024-05-01T10:00:00.12Z");
  EXPECT_EQ(fmtx::rfc3339_nano({1714557600, 0, 0}), "2024-05-01T10:00:00Z");
  EXPECT_EQ(fmtx::rfc3339({1714557600, 999999999, 0}), "2024-05-01T10:00:00Z");
}
