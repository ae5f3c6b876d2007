/*
 * Pins down the text, flattening, copying and prefixing of error lists. Several tests build their
 * input with ListOf, which goes through Append and ErrorOrNil, so a failure in either can also
 * show up in the prefix tests. Elements are compared by text through Texts, and by type or
 * identity where wrapping or sharing matters.
 */
#include "multierror/multierror.h"

#include <gtest/gtest.h>

#include "errwrap/errwrap.h"

namespace multierror {
namespace {

base::Error E(const char* text) { return base::Error::New(text); }

// The texts of a list's elements.
std::vector<std::string> Texts(const Error& list) {
  std::vector<std::string> out;
  for (const base::Error& e : list.Errors) out.push_back(e.Text());
  return out;
}

// Because it ends in ErrorOrNil, an empty vector gives no error rather than an empty list.
base::Error ListOf(std::vector<base::Error> errs) {
  return Append(std::shared_ptr<Error>(), errs)->ErrorOrNil();
}

TEST(ListFormatFuncTest, CountsAndBulletsEachError) {
  EXPECT_EQ(ListFormatFunc({E("a")}), "1 error(s) occurred:\n\n* a");
  EXPECT_EQ(ListFormatFunc({E("a"), E("b")}), "2 error(s) occurred:\n\n* a\n* b");
  // A line feed inside an error's text is kept without indent, and an empty text still gets its
  // bullet and trailing blank.
  EXPECT_EQ(ListFormatFunc({E("multi\nline"), E("")}),
            "2 error(s) occurred:\n\n* multi\nline\n* ");
  EXPECT_EQ(ListFormatFunc({}), "0 error(s) occurred:\n\n");
}

TEST(AppendTest, StartsAListFromNothing) {
  auto list = Append(base::Error(), {E("only")});
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Text(), "1 error(s) occurred:\n\n* only");
  // The typed null picks the in-place overload, which must make a list even when there is nothing
  // to add.
  auto empty = Append(std::shared_ptr<Error>(), {});
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Errors.empty());
}

TEST(AppendTest, FlattensOneLevel) {
  base::Error two = ListOf({E("a"), E("b")});
  base::Error three = ListOf({E("c"), E("d"), E("e")});
  auto five = Append(two, {three});
  EXPECT_EQ(Texts(*five), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const base::Error& e : five->Errors) EXPECT_EQ(e.As<Error>(), nullptr);

  auto front = Append(E("plain"), {three});
  EXPECT_EQ(Texts(*front), (std::vector<std::string>{"plain", "c", "d", "e"}));

  // A list inside a wrapped error is an ordinary error: not flattened.
  auto wrapped = Append(base::Error(), {errwrap::Wrapf("x: {{err}}", two)});
  // The wrapper counts as one element although the list inside it holds two.
  EXPECT_EQ(wrapped->Errors.size(), 1u);
}

TEST(AppendTest, ChangesAnOwnedListInPlaceButCopiesASharedOne) {
  auto owned = Append(std::shared_ptr<Error>(), {E("a")});
  auto same = Append(owned, {E("b"), E("c")});
  // Pointer equality: the caller's own list grew, and no new one was made.
  EXPECT_EQ(same, owned);
  EXPECT_EQ(Texts(*owned), (std::vector<std::string>{"a", "b", "c"}));

  base::Error shared = owned->ErrorOrNil();
  owned->Errors.push_back(E("d"));  // the error made earlier is a snapshot
  EXPECT_EQ(shared.As<Error>()->Errors.size(), 3u);
  auto grown = Append(shared, {E("z")});
  // Still three: appending to the shared error worked on a copy, so only grown holds "z".
  EXPECT_EQ(shared.As<Error>()->Errors.size(), 3u);
  EXPECT_EQ(Texts(*grown), (std::vector<std::string>{"a", "b", "c", "z"}));
}

TEST(AppendTest, KeepsTheListFormat) {
  auto list = std::make_shared<Error>();
  list->ErrorFormat = [](const std::vector<base::Error>& errs) {
    return std::to_string(errs.size()) + " problems";
  };
  // The result can be ignored, as a non-null list is changed in place and the same pointer
  // returned.
  Append(list, {E("a"), E("b")});
  base::Error err = list->ErrorOrNil();
  EXPECT_EQ(err.Text(), "2 problems");
  // The copy made by Append carries the format along, so the new count of 3 goes through the same
  // lambda.
  EXPECT_EQ(Append(err, {E("c")})->Text(), "3 problems");
}

TEST(ErrorOrNilTest, EmptyListIsNoError) {
  Error empty;
  EXPECT_TRUE(empty.ErrorOrNil().ok());
  base::Error one = ListOf({E("a")});
  ASSERT_TRUE(one);
  EXPECT_EQ(one.Text(), "1 error(s) occurred:\n\n* a");
  EXPECT_EQ(one.As<Error>()->WrappedErrors().size(), 1u);
}

TEST(PrefixTest, PrefixesEachElementOfAList) {
  base::Error list = ListOf({E("a"), E("b")});
  base::Error prefixed = Prefix(list, "variable[x]:");
  const Error* got = prefixed.As<Error>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"variable[x]: a", "variable[x]: b"}));
  EXPECT_EQ(prefixed.Text(), "2 error(s) occurred:\n\n* variable[x]: a\n* variable[x]: b");
  EXPECT_EQ(list.Text(), "2 error(s) occurred:\n\n* a\n* b");  // the original is untouched
  const errwrap::wrappedError* w = got->Errors[0].As<errwrap::wrappedError>();
  ASSERT_NE(w, nullptr);
  // Wrapping keeps the original element reachable as Inner, not just its text.
  EXPECT_EQ(w->Inner, list.As<Error>()->Errors[0]);
}

TEST(PrefixTest, PrefixesAPlainErrorAndPassesNoError) {
  base::Error inner = E("boom");
  base::Error err = Prefix(inner, "resource foo:");
  EXPECT_EQ(err.Text(), "resource foo: boom");
  EXPECT_EQ(err.As<errwrap::wrappedError>()->Inner, inner);
  EXPECT_TRUE(Prefix(base::Error(), "x").ok());
  // A prefix holding the placeholder or braces is text, not a template of its own.
  EXPECT_EQ(Prefix(inner, "{x}").Text(), "{x} boom");
}

TEST(GoStringTest, ShowsTheRecord) {
  Error list;
  list.Errors = {E("a"), E("say \"hi\"")};
  // Quotes inside an element's text come out escaped, so they can't be taken for its end.
  EXPECT_EQ(list.GoString(),
            "*multierror.Error{Errors:[]error{\"a\", \"say \\\"hi\\\"\"}, "
            "ErrorFormat:(multierror.ErrorFormatFunc)(nil)}");
}

}  // namespace
}  // namespace multierror
