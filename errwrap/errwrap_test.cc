/*
 * Checks the text that Wrapf and Wrap give an error, and that As<wrappedError> still reaches both
 * the outer and the inner error.
 */
#include "errwrap/errwrap.h"

#include <gtest/gtest.h>

namespace errwrap {
namespace {

TEST(WrapfTest, ReplacesEveryPlaceholder) {
  const base::Error inner = base::Error::New("boom");
  struct Case {
    const char* format;
    const char* want;
  };
  // In "{{{err}}}" the placeholder is first found at index 1, so one brace stays on each side;
  // "{{err}" is a brace short and passes unchanged.
  const Case kCases[] = {
      {"{{err}}", "boom"},
      {"context: {{err}}", "context: boom"},
      {"{{err}} and again {{err}}", "boom and again boom"},
      {"{{err}}{{err}}", "boomboom"},
      {"no placeholder", "no placeholder"},
      {"{{err}", "{{err}"},
      {"{{{err}}}", "{boom}"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    base::Error err = Wrapf(c.format, inner);
    EXPECT_EQ(err.Text(), c.want) << c.format;
    const wrappedError* w = err.As<wrappedError>();
    // Stops the test before a null w is dereferenced below.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Inner, inner);
    EXPECT_EQ(w->Outer.Text(), c.want);
  }
}

// The "<nil>" appears in the text alone; the stored Inner stays empty.
TEST(WrapfTest, AnEmptyInnerReadsNil) {
  base::Error err = Wrapf("failed: {{err}}", base::Error());
  EXPECT_EQ(err.Text(), "failed: <nil>");
  EXPECT_TRUE(err.As<wrappedError>()->Inner.ok());
}

TEST(WrapTest, KeepsBothErrorsReachable) {
  const base::Error outer = base::Error::New("outer");
  const base::Error inner = base::Error::New("inner");
  base::Error err = Wrap(outer, inner);
  EXPECT_EQ(err.Text(), "outer");
  auto all = err.As<wrappedError>()->WrappedErrors();
  // The size is asserted first because the indexing below needs two elements.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], outer);
  EXPECT_EQ(all[1], inner);
}

}  // namespace
}  // namespace errwrap
