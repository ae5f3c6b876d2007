/*
 * Checks each float against its plain, stored and hashed texts, then the truncation to integers at
 * the edges of the 64-bit range.
 */
#include "helper/schema/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace schema {
namespace {

TEST(FloatText, Forms) {
  struct Case {
    double f;
    const char* plain;
    const char* state;
    const char* hashed;
  };
  const Case kCases[] = {
      {1000000.0, "1000000", "1E+06", "1e+06"},
      {0.5, "0.5", "0.5", "0.5"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1234567.0, "1234567", "1.234567E+06", "1.234567e+06"},
      {0.00001, "0.00001", "1E-05", "1e-05"},
      {100000.0, "100000", "100000", "100000"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {-2.5e-7, "-0.00000025", "-2.5E-07", "-2.5e-07"},
      {1e21, "1000000000000000000000", "1E+21", "1e+21"},
      {1.5e300, nullptr, "1.5E+300", "1.5e+300"},  // plain form checked below
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {0.0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf", "+Inf"},
      {std::nan(""), "NaN", "NaN", "NaN"},
  };
  for (const auto& c : kCases) {
    // A null plain text marks the one value whose digits are too long for the table.
    if (c.plain) {
      EXPECT_EQ(FormatFloatPlain(c.f), c.plain);
    }
    EXPECT_EQ(FormatFloatGeneral(c.f, 'E'), c.state);
    EXPECT_EQ(FormatFloatGeneral(c.f, 'e'), c.hashed);
  }
  // 1.5e300 is 15 times 10 to the 299th, so 299 zeros follow the two digits.
  EXPECT_EQ(FormatFloatPlain(1.5e300), "15" + std::string(299, '0'));
}

TEST(FloatText, TruncateToInt) {
  EXPECT_EQ(TruncateToInt(7.9), 7);
  EXPECT_EQ(TruncateToInt(-7.9), -7);
  EXPECT_EQ(TruncateToInt(9.2e18), int64_t{9200000000000000000});
  // 2^63 is about 9.22e18, so 9.2e18 above fits and 9.3e18 does not.
  EXPECT_FALSE(TruncateToInt(9.3e18).has_value());
  EXPECT_FALSE(TruncateToInt(std::nan("")).has_value());
  // The lower bound is included, since -2^63 is exactly the smallest int64_t.
  EXPECT_EQ(TruncateToInt(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace schema
