/*
 * Table-driven checks of parsing and formatting: most tests walk an array of cases, run one
 * conversion per row and compare the result exactly. Cause and CauseName reduce an error to a
 * short word, so that a row can state its outcome as "ok", "syntax" or "range". The number tables
 * compare the value on failure too, which pins what a caller gets beside the error: zero for
 * malformed text, the nearest bound or an infinity for text out of range. A seeded random round
 * trip ties FormatFloat to ParseFloat.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace base {
namespace {

// The cause inside a conversion error: kErrSyntax, kErrRange or empty.
Error Cause(const Error& err) {
  if (!err) return Error();
  const NumError* ne = err.As<NumError>();
  // An error that is no NumError comes back unchanged, so CauseName still recognises a bare
  // sentinel and calls other errors "other".
  return ne ? ne->err : err;
}

// Yields words instead of Error values so that a mismatch prints readable text. A bad base or bit
// size ends up as "other", which no table row expects.
const char* CauseName(const Error& err) {
  if (!err) return "ok";
  if (err == kErrSyntax) return "syntax";
  if (err == kErrRange) return "range";
  return "other";
}

TEST(ParseIntTest, ReadsSignPrefixAndWidth) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int base;
    int bits;
    int64_t want;
    const char* cause;
  };
  // Limits come in pairs, the last value that fits and the first that does not: with 8 bits "127"
  // passes, while "128" gives 127 and "-129" gives -128, both with a range error. The base decides
  // how a prefix is read: "010" is 8 in base 0 but 10 in base 10, and an explicit base 16 refuses
  // "0xff". Digits beyond 9 are letters, so "zz" in base 36 is 35 * 36 + 35 = 1295.
  const Case kCases[] = {
      {"0", 0, 64, 0, "ok"},
      {"10", 0, 64, 10, "ok"},
      {"-10", 0, 64, -10, "ok"},
      {"+10", 0, 64, 10, "ok"},
      {"010", 0, 64, 8, "ok"},
      {"-010", 0, 64, -8, "ok"},
      {"00", 0, 64, 0, "ok"},
      {"0x1F", 0, 64, 31, "ok"},
      {"0X1f", 0, 64, 31, "ok"},
      {"-0x10", 0, 64, -16, "ok"},
      {"0x1", 0, 64, 1, "ok"},
      {"08", 0, 64, 0, "syntax"},
      {"0x", 0, 64, 0, "syntax"},
      {"0xg", 0, 64, 0, "syntax"},
      {"0b101", 0, 64, 0, "syntax"},
      {"1_000", 0, 64, 0, "syntax"},
      {"", 0, 64, 0, "syntax"},
      {"-", 0, 64, 0, "syntax"},
      {"+-1", 0, 64, 0, "syntax"},
      {" 1", 0, 64, 0, "syntax"},
      {"1 ", 0, 64, 0, "syntax"},
      {"abc", 0, 64, 0, "syntax"},
      {"1.5", 0, 64, 0, "syntax"},
      {"9223372036854775807", 0, 64, kMax64, "ok"},
      {"9223372036854775808", 0, 64, kMax64, "range"},
      {"99999999999999999999999", 0, 64, kMax64, "range"},
      {"-9223372036854775808", 0, 64, kMin64, "ok"},
      {"-9223372036854775809", 0, 64, kMin64, "range"},
      {"0x7fffffffffffffff", 0, 64, kMax64, "ok"},
      {"0x8000000000000000", 0, 64, kMax64, "range"},
      {"9223372036854775807", 0, 0, kMax64, "ok"},
      {"2147483647", 0, 32, 2147483647, "ok"},
      {"2147483648", 0, 32, 2147483647, "range"},
      {"-2147483648", 0, 32, -2147483648LL, "ok"},
      {"-2147483649", 0, 32, -2147483648LL, "range"},
      {"0x80000000", 0, 32, 2147483647, "range"},
      {"017777777777", 0, 32, 2147483647, "ok"},
      {"020000000000", 0, 32, 2147483647, "range"},
      {"127", 10, 8, 127, "ok"},
      {"128", 10, 8, 127, "range"},
      {"-129", 10, 8, -128, "range"},
      {"010", 10, 64, 10, "ok"},
      {"0x10", 10, 64, 0, "syntax"},
      {"08", 10, 64, 8, "ok"},
      {"ff", 16, 64, 255, "ok"},
      {"FF", 16, 64, 255, "ok"},
      {"0xff", 16, 64, 0, "syntax"},
      {"101", 2, 64, 5, "ok"},
      {"102", 2, 64, 0, "syntax"},
      {"zz", 36, 64, 1295, "ok"},
  };
  for (const Case& c : kCases) {
    auto [got, err] = ParseInt(c.text, c.base, c.bits);
    // The trace must be set before the expectations, since it is attached only to failures raised
    // later in its scope. It calls Text() on successful rows too, so an empty error has to support
    // that.
    SCOPED_TRACE(testing::Message() << "ParseInt(\"" << c.text << "\", " << c.base << ", "
                                    << c.bits << ") err=" << err.Text());
    EXPECT_STREQ(CauseName(Cause(err)), c.cause);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseIntTest, RejectsBadBaseAndBitSize) {
  // Each pair breaks one argument only: the bases lie outside 0 and 2..36, the bit sizes outside
  // 0..64. The first pair names its type because the element type of the list is deduced from it.
  for (auto [base, bits] : {std::pair{1, 64}, {37, 64}, {-1, 64}, {10, 65}, {10, -1}}) {
    auto [got, err] = ParseInt("1", base, bits);
    EXPECT_TRUE(err) << base << " " << bits;
    // The text "1" is well formed, so blaming the syntax would hide a wrong argument from the
    // caller.
    EXPECT_NE(Cause(err), kErrSyntax);
    auto [ugot, uerr] = ParseUint("1", base, bits);
    EXPECT_TRUE(uerr) << base << " " << bits;
  }
}

TEST(ParseIntTest, ErrorTextNamesTheInput) {
  struct Case {
    Error err;
    const char* want;
  };
  // Whole messages are compared, so a change of wording or quoting fails here. In the "a\nb" row
  // the input holds a real newline while the raw string expects a backslash and an "n": the input
  // is escaped, which keeps the message on one line.
  const Case kCases[] = {
      {ParseInt("abc", 0, 64).err, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {ParseInt("999", 10, 8).err, R"(strconv.ParseInt: parsing "999": value out of range)"},
      {ParseInt("", 10, 32).err, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {ParseInt("a\nb", 10, 32).err, R"(strconv.ParseInt: parsing "a\nb": invalid syntax)"},
      {ParseInt("1", 1, 64).err, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {ParseInt("1", 10, 65).err, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
      {ParseUint("-1", 0, 64).err, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {ParseFloat("1e999").err, R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
      {ParseBool("yes").err, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.err.Text(), c.want);
  // The error stays in a variable while ne is in use, because As gives a pointer and not a copy.
  const Error err = ParseInt("x", 0, 64).err;
  const NumError* ne = err.As<NumError>();
  ASSERT_NE(ne, nullptr);
  // The field holds the bare function name; the "strconv." seen in the messages above is added by
  // Text().
  EXPECT_EQ(ne->func, "ParseInt");
  EXPECT_EQ(ne->num, "x");
}

TEST(ParseUintTest, ReadsPrefixAndWidthWithoutSign) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    int base;
    int bits;
    uint64_t want;
    const char* cause;
  };
  // Signs are refused outright: "-1" is a syntax error with value 0, not a range error, and even
  // "+1" fails although ParseInt takes it. Overflow gives the largest value of the width, so
  // 4294967296 in 32 bits yields 4294967295.
  const Case kCases[] = {
      {"0", 0, 64, 0, "ok"},
      {"42", 10, 64, 42, "ok"},
      {"0x1F", 0, 64, 31, "ok"},
      {"010", 0, 64, 8, "ok"},
      {"-1", 0, 64, 0, "syntax"},
      {"+1", 0, 64, 0, "syntax"},
      {"18446744073709551615", 0, 64, kMax, "ok"},
      {"18446744073709551616", 0, 64, kMax, "range"},
      {"0xffffffffffffffff", 0, 64, kMax, "ok"},
      {"0x10000000000000000", 0, 64, kMax, "range"},
      {"4294967295", 10, 32, 4294967295u, "ok"},
      {"4294967296", 10, 32, 4294967295u, "range"},
      {"", 10, 32, 0, "syntax"},
  };
  for (const Case& c : kCases) {
    auto [got, err] = ParseUint(c.text, c.base, c.bits);
    SCOPED_TRACE(testing::Message() << "ParseUint(\"" << c.text << "\") err=" << err.Text());
    EXPECT_STREQ(CauseName(Cause(err)), c.cause);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseBoolTest, AcceptsOnlyTheBoolTexts) {
  struct Case {
    const char* text;
    bool want;
    bool ok;
  };
  // Matching is exact: mixed case such as "tRUE" fails and spaces are not trimmed. Refused texts
  // also yield false, so the value alone cannot tell "yes" from "0".
  const Case kCases[] = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},  {"true", true, true},   {"True", true, true},
      {"0", false, true},    {"f", false, true},     {"F", false, true},
      {"FALSE", false, true}, {"false", false, true}, {"False", false, true},
      {"", false, false},    {"tRUE", false, false}, {"yes", false, false},
      {"2", false, false},   {" true", false, false}, {"true ", false, false},
  };
  for (const Case& c : kCases) {
    auto [got, err] = ParseBool(c.text);
    EXPECT_EQ(!err, c.ok) << "\"" << c.text << "\": " << err.Text();
    EXPECT_EQ(got, c.want) << "\"" << c.text << "\"";
  }
}

TEST(ParseFloatTest, ReadsDecimalHexAndSpecialTexts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
    const char* cause;
  };
  // Range is judged on the whole value, not on the written exponent: forty digits with e270 make
  // about 1.8e309, ten times too large, and the row with e-310 rounds to zero although 1e-310 is
  // still a subnormal. Hexadecimal text needs its binary exponent, so "0x1.8p1" is 1.5 * 2 = 3 but
  // "0x10" is a syntax error.
  const Case kCases[] = {
      {"1.5", 1.5, "ok"},
      {"-0.5", -0.5, "ok"},
      {"+2", 2, "ok"},
      {"1e3", 1000, "ok"},
      {"1E-2", 0.01, "ok"},
      {"1e+5", 1e5, "ok"},
      {".5", 0.5, "ok"},
      {"5.", 5, "ok"},
      {"007", 7, "ok"},
      {"123456789012345678901234567890", 1.2345678901234568e+29, "ok"},
      {"0.1", 0.1, "ok"},
      {"1.7976931348623157e308", 1.7976931348623157e308, "ok"},
      {"4.9406564584124654e-324", 4.9406564584124654e-324, "ok"},
      {"0x1p-2", 0.25, "ok"},
      {"0x1.8p1", 3, "ok"},
      {"-0X1P3", -8, "ok"},
      {"inf", kInf, "ok"},
      {"-Inf", -kInf, "ok"},
      {"+INFINITY", kInf, "ok"},
      {"1e400", kInf, "range"},
      {"-1e400", -kInf, "range"},
      {"1797693134862315708145274237317043567981e270", kInf, "range"},
      {"1e-400", 0, "ok"},
      {"0.000000000000000000001e-310", 0, "ok"},
      {"", 0, "syntax"},
      {"-", 0, "syntax"},
      {".", 0, "syntax"},
      {"e5", 0, "syntax"},
      {"1e", 0, "syntax"},
      {"1e+", 0, "syntax"},
      {"1,5", 0, "syntax"},
      {" 1", 0, "syntax"},
      {"1 ", 0, "syntax"},
      {"+-1", 0, "syntax"},
      {"--1", 0, "syntax"},
      {"0x10", 0, "syntax"},
      {"0x", 0, "syntax"},
      {"infx", 0, "syntax"},
      {"infinit", 0, "syntax"},
      {"-nan", 0, "syntax"},
      {"nan(1)", 0, "syntax"},
      {"1.5f", 0, "syntax"},
  };
  for (const Case& c : kCases) {
    auto [got, err] = ParseFloat(c.text);
    SCOPED_TRACE(testing::Message() << "ParseFloat(\"" << c.text << "\") err=" << err.Text());
    EXPECT_STREQ(CauseName(Cause(err)), c.cause);
    EXPECT_EQ(got, c.want);
  }
  // NaN is unequal even to itself, so it cannot be a table row compared with EXPECT_EQ.
  auto [nan, err] = ParseFloat("NaN");
  EXPECT_FALSE(err);
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value));
  // Equality treats -0 and 0 as the same, hence the look at the sign bit.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value));
}

TEST(FormatFloatTest, WritesTheChosenForm) {
  struct Case {
    double value;
    char fmt;
    int prec;
    const char* want;
  };
  // With precision -1 the general form turns to an exponent at 1e6 and at 1e-5, while 999999 and
  // 0.0001 stay plain. With a given precision that precision is the limit: 100 with 3 digits has
  // exponent 2 and stays plain, 1234.5678 has exponent 3 and becomes "1.23e+03". Only 'e' and 'f'
  // pad with zeros, and the exact tie 2.5 rounds to the even "2".
  const Case kCases[] = {
      // General with a capital exponent letter (stored state).
      {1e6, 'G', -1, "1E+06"},
      {0.5, 'G', -1, "0.5"},
      {0.0001, 'G', -1, "0.0001"},
      {1234567, 'G', -1, "1.234567E+06"},
      {1e-5, 'G', -1, "1E-05"},
      {100000, 'G', -1, "100000"},
      {123456, 'G', -1, "123456"},
      {999999, 'G', -1, "999999"},
      {0, 'G', -1, "0"},
      {-1.5, 'G', -1, "-1.5"},
      {1e21, 'G', -1, "1E+21"},
      {1e100, 'G', -1, "1E+100"},
      {5e-324, 'G', -1, "5E-324"},
      {0.1 + 0.2, 'G', -1, "0.30000000000000004"},
      {1.7976931348623157e308, 'G', -1, "1.7976931348623157E+308"},
      {0.00012345, 'G', -1, "0.00012345"},
      {-0.0, 'G', -1, "-0"},
      // General with a small exponent letter (hash texts).
      {1e6, 'g', -1, "1e+06"},
      {1e-5, 'g', -1, "1e-05"},
      {1.5, 'g', -1, "1.5"},
      {3, 'g', -1, "3"},
      {1e20, 'g', -1, "1e+20"},
      // Plain decimal (weak conversion).
      {1e6, 'f', -1, "1000000"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e-5, 'f', -1, "0.00001"},
      {1.5e-7, 'f', -1, "0.00000015"},
      {-2.25, 'f', -1, "-2.25"},
      {0, 'f', -1, "0"},
      {123.456, 'f', -1, "123.456"},
      {0.1 + 0.2, 'f', -1, "0.30000000000000004"},
      // Exponent form.
      {1234.5, 'e', -1, "1.2345e+03"},
      {0, 'e', -1, "0e+00"},
      {1e100, 'E', -1, "1E+100"},
      // Fixed precision.
      {1234.5678, 'e', 3, "1.235e+03"},
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},
      {1, 'f', 3, "1.000"},
      {1234.5678, 'g', 3, "1.23e+03"},
      {0.5, 'g', 10, "0.5"},
      {100, 'g', 3, "100"},
      {123456789, 'g', 4, "1.235e+08"},
      // Not finite.
      {std::numeric_limits<double>::infinity(), 'G', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', -1, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', -1, "NaN"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatFloat(c.value, c.fmt, c.prec), c.want)
        << c.value << " fmt " << c.fmt << " prec " << c.prec;
  }
}

TEST(FormatFloatTest, ShortestFormsReadBack) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261220);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random numbers from an interval, spread over both signs and the
    // whole exponent range.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // About one pattern in 2048 is an infinity or a NaN, and a NaN would fail the equality below.
    if (!std::isfinite(v)) continue;
    for (char fmt : {'G', 'g', 'e', 'f'}) {
      std::string text = FormatFloat(v, fmt);
      auto [back, err] = ParseFloat(text);
      // ASSERT ends the test at the first bad value instead of reporting up to 80000 of them.
      ASSERT_FALSE(err) << text;
      // No tolerance is allowed: the shortest text has to lead back to exactly the same double.
      ASSERT_EQ(back, v) << fmt << " " << text;
      if (fmt == 'f') {
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      }
    }
  }
}

TEST(FormatIntTest, WritesBases) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-42), "-42");
  // The minimum has no positive counterpart in int64_t, so plain negation before writing the
  // digits would overflow.
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatInt(255, 16), "ff");
  // Negative values are a minus sign and the magnitude, not the two's complement pattern: 8 is
  // "10" in base 8.
  EXPECT_EQ(FormatInt(-8, 8), "-10");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace base
