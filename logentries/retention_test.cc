/*
 * Checks the name and millisecond lookups against each other and against values written out in
 * full, then checks that near misses are refused with the exact error text.
 */
#include "logentries/retention.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace logentries {
namespace {

TEST(RetentionTest, NamesAndMillisecondsMapBothWays) {
  struct Case {
    const char* name;
    int64_t ms;
  };
  // The milliseconds are literals, not products of a day constant, so a slip in the table's
  // arithmetic shows: 7 * 86400000 must give 604800000.
  const Case kCases[] = {
      {"1W", 604800000},   {"2W", 1209600000},  {"1M", 2678400000},
      {"2M", 5356800000},  {"6M", 16070400000}, {"1Y", 31536000000},
      {"2Y", 63072000000}, {"UNLIMITED", 0},    {"ACCOUNT_DEFAULT", -1},
  };
  std::vector<std::string> names;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ms, err] = retentionPeriodForEnum(c.name);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(ms, c.ms);
    auto [name, nerr] = enumForRetentionPeriod(c.ms);
    EXPECT_FALSE(nerr) << nerr.Text();
    EXPECT_EQ(name, c.name);
    names.push_back(c.name);
  }
  // The rows above are in table order, so this also fixes the order of the returned names.
  EXPECT_EQ(retentionPeriodNames(), names);
}

TEST(RetentionTest, UnknownNamesAreRefused) {
  // Matching is exact: wrong case, surrounding blanks or digits in place of a name each lead to a
  // refusal.
  for (const char* name : {"1w", "", "30D", " 1W", "1W ", "unlimited", "-1", "604800000"}) {
    SCOPED_TRACE(name);
    auto [ms, err] = retentionPeriodForEnum(name);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), std::string("Unknown retention period: ") + name);
  }
}

TEST(RetentionTest, UnknownMillisecondsAreRefused) {
  // 30 days, one off the table's values, and the extremes.
  for (int64_t ms : {int64_t{2592000000}, int64_t{604800001}, int64_t{-2}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(ms);
    auto [name, err] = enumForRetentionPeriod(ms);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Unknown retention period: " + std::to_string(ms));
    EXPECT_EQ(name, "");
  }
}

}  // namespace
}  // namespace logentries
