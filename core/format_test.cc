/*
 * Checks both renderings of each value side by side from one table, then the GoString overloads
 * for typed lists and maps.
 */
#include <gtest/gtest.h>

#include "core/format.h"

namespace core {
namespace {

TEST(FormatTest, RenderingsOfValues) {
  struct Case {
    Value value;
    const char* go;
    const char* plain;
  };
  // The float 1.0 is expected without a decimal point, so it reads like an integer. The map is
  // built with "b" before "a" and expected the other way round, which pins the order by key, and
  // its inner list shows that nesting keeps each form.
  const Case kCases[] = {
      {Value(), "nil", "<nil>"},
      {Value(true), "true", "true"},
      {Value(int64_t{-42}), "-42", "-42"},
      {Value(1.0), "1", "1"},
      {Value(2.5), "2.5", "2.5"},
      {Value(1e21), "1e+21", "1e+21"},
      {Value("a \"q\"\n"), "\"a \\\"q\\\"\\n\"", "a \"q\"\n"},
      {Value(List{}), "[]interface {}{}", "[]"},
      {Value(List{Value("a"), Value(int64_t{1}), Value()}), "[]interface {}{\"a\", 1, nil}",
       "[a 1 <nil>]"},
      {Value(Map{{"b", Value(List{Value("x")})}, {"a", Value(int64_t{1})}}),
       "map[string]interface {}{\"a\":1, \"b\":[]interface {}{\"x\"}}", "map[a:1 b:[x]]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GoString(c.value), c.go);
    EXPECT_EQ(ValueString(c.value), c.plain);
  }
}

TEST(FormatTest, TypedCollections) {
  // The tab inside the second element must come out as a backslash and a t.
  EXPECT_EQ(GoString(std::vector<std::string>{"a", "b\tc"}), "[]string{\"a\", \"b\\tc\"}");
  EXPECT_EQ(GoString(std::vector<std::string>{}), "[]string{}");
  // An empty text still prints as a pair of quotes, and the keys again come out sorted.
  EXPECT_EQ(GoString(std::map<std::string, std::string>{{"k", "v"}, {"a", ""}}),
            "map[string]string{\"a\":\"\", \"k\":\"v\"}");
}

}  // namespace
}  // namespace core
