/*
 * Checks the duration parser, the formatter and the saturating deadline helper. The first two are
 * driven by tables, and the formatter test feeds each text back through the parser, so both must
 * agree up to the ends of the range. The deadline test compares with clock readings taken around
 * the call, since the exact result cannot be known in advance.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The extreme counts, 2^63 - 1 and -2^63 nanoseconds, which probe the range checks.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

TEST(ParseDurationTest, ReadsNumbersWithUnits) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Besides plain units, the rows cover signed zeros, a point with digits on one side only, units
  // out of order and fractions with more digits than the parser keeps. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so that row fails if whole numbers ever pass through floating
  // point.
  const Case kCases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"0s", Duration::zero()},
      {"5.0s", seconds(5)},
      {"5.6s", seconds(5) + milliseconds(600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", seconds(1) + milliseconds(4)},
      {"100.00100s", seconds(100) + milliseconds(1)},
      {"2.5s", milliseconds(2500)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"300ms", milliseconds(300)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1h30m", minutes(90)},
      {"-1.5h", minutes(-90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const Case& c : kCases) {
    auto [got, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(got.count(), c.want.count()) << c.text;
  }
}

TEST(ParseDurationTest, RejectsMalformedTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The wanted text shows which check rejects the input. "1.5.5s" stops at the second point with
  // an empty unit, so the unit is missing, while "1 s" takes the space into the unit name.
  // 9223372036854775808 is 2^63, which is accepted only with a minus sign.
  const Case kCases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".", "invalid duration \".\""},
      {"-.", "invalid duration \"-.\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {"1.5.5s", "missing unit in duration \"1.5.5s\""},
      {" 1s", "invalid duration \" 1s\""},
      {"3", "missing unit in duration \"3\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"\x85\x85", "invalid duration \"\\x85\\x85\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"2562047h47m17s", "invalid duration \"2562047h47m17s\""},
  };
  for (const Case& c : kCases) {
    auto [got, err] = ParseDuration(c.text);
    EXPECT_EQ(err.Text(), c.want) << c.text;
    // A failed parse must yield zero and not the part summed so far, such as the hour in "1h30".
    EXPECT_EQ(got.count(), 0) << c.text;
  }
}

TEST(FormatDurationTest, WritesReadableTextsThatReadBack) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The rows sit near changes of form: 8 minutes plus 1 ns needs all nine fraction digits, 90
  // minutes keeps its "0s", and kMin ends in 808 where kMax ends in 807.
  const Case kCases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(3300), "3.3s"},
      {milliseconds(2500), "2.5s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(90), "1h30m0s"},
      {hours(2), "2h0m0s"},
      {-minutes(90), "-1h30m0s"},
      {nanoseconds(-1), "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    std::string text = FormatDuration(c.d);
    EXPECT_EQ(text, c.want);
    // Reading the text back must restore the exact count, extremes included.
    auto [back, err] = ParseDuration(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(back.count(), c.d.count()) << text;
  }
}

TEST(DeadlineAfterTest, SaturatesInsteadOfOverflowing) {
  // A positive clock reading plus the maximum overflows, so the result is pinned to the last time
  // point.
  EXPECT_EQ(DeadlineAfter(kMax), TimePoint::max());
  // A positive reading plus the minimum does not overflow, so this is an ordinary sum far in the
  // past.
  EXPECT_LT(DeadlineAfter(kMin), Clock::now());
  EXPECT_GT(DeadlineAfter(kMin), TimePoint::min());  // the clock starts above its minimum
  // This reading and the one in the last check bracket the reading inside DeadlineAfter, so no
  // tolerance is needed.
  TimePoint before = Clock::now();
  TimePoint t = DeadlineAfter(seconds(10));
  EXPECT_GE(t, before + seconds(10));
  EXPECT_LE(t, Clock::now() + seconds(10));
}

}  // namespace
}  // namespace base
