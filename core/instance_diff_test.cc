/*
 * Checks the diff record in two groups: its own operations first (classification, equality,
 * copying, accessors, text), then the comparison of an earlier diff with a later one. Most checks
 * are tables whose rows carry a name that is printed on failure. Records come from the Diff and
 * Attr builders, with flags combined by bitwise or. The Same tables go through RunSameCases, which
 * checks the verdict and the exact reason text, so rewording a message in Same breaks rows here.
 */
#include <gtest/gtest.h>

#include "core/instance.h"
#include "core/test_builders.h"

namespace core {
namespace {

using testing::Attr;
using testing::Diff;
using testing::kComputed;
using testing::kDestroy;
using testing::kDestroyDeposed;
using testing::kDestroyTainted;
using testing::kRemoved;
using testing::kRequiresNew;

// Goes through the free ChangeType, so the null record is covered along with the order in which
// the member tests its flags.
TEST(InstanceDiffTest, ChangeTypeTable) {
  struct Case {
    const char* name;
    InstanceDiffPtr diff;
    DiffChangeType want;
  };
  // The rows with two causes pin the precedence. A forcing entry with Destroy is a replacement,
  // but the same entry with DestroyDeposed is a plain destroy, because the replace test does not
  // look at DestroyDeposed. A null entry makes the record non-empty without forcing anything, so
  // it ends as ChangeUpdate.
  const Case kCases[] = {
      {"absent", nullptr, ChangeNone},
      {"no entries, no flags", Diff({}), ChangeNone},
      {"only DestroyTainted", Diff({}, kDestroyTainted), ChangeReplace},
      {"only DestroyDeposed", Diff({}, kDestroyDeposed), ChangeDestroy},
      {"only Destroy", Diff({}, kDestroy), ChangeDestroy},
      {"forcing entry and Destroy", Diff({{"a", Attr("1", "2", kRequiresNew)}}, kDestroy),
       ChangeReplace},
      {"forcing entry and DestroyDeposed",
       Diff({{"a", Attr("1", "2", kRequiresNew)}}, kDestroyDeposed), ChangeDestroy},
      {"forcing entry", Diff({{"a", Attr("", "2", kRequiresNew)}}), ChangeCreate},
      {"plain entry", Diff({{"a", Attr("1", "2")}}), ChangeUpdate},
      {"absent entry", Diff({{"a", nullptr}}), ChangeUpdate},
      {"plain entry and DestroyTainted", Diff({{"a", Attr("1", "2")}}, kDestroyTainted),
       ChangeReplace},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ChangeType(c.diff), c.want) << c.name;
  }
}

TEST(InstanceDiffTest, EmptyAndRequiresNewOfAbsentAndPresentDiffs) {
  EXPECT_TRUE(Empty(InstanceDiffPtr()));
  EXPECT_TRUE(Empty(Diff({})));
  // The map has one key, so the record is not empty although the entry behind it is null.
  EXPECT_FALSE(Empty(Diff({{"a", nullptr}})));
  EXPECT_FALSE(Empty(Diff({}, kDestroyDeposed)));
  EXPECT_FALSE(RequiresNew(InstanceDiffPtr()));
  EXPECT_FALSE(RequiresNew(Diff({{"a", nullptr}, {"b", Attr("1", "2")}})));
  // Key "a" sorts first and is null, so the search has to step over it to find the forcing entry
  // at "b".
  EXPECT_TRUE(RequiresNew(Diff({{"a", nullptr}, {"b", Attr("1", "2", kRequiresNew)}})));
  // No entry forces replacement here; the taint flag alone does.
  EXPECT_TRUE(RequiresNew(Diff({}, kDestroyTainted)));
}

TEST(InstanceDiffTest, EqualComparesEveryFieldDeeply) {
  // Builds a new record on each call. Equality therefore cannot come from the shortcut for
  // identical addresses, and a change made for one row cannot leak into another.
  auto base = [] {
    auto d = Diff({{"a", Attr("1", "2")}, {"b", nullptr}});
    d->Meta["m"] = Value(int64_t{1});
    return d;
  };
  struct Case {
    const char* name;
    InstanceDiffPtr other;
    bool want;
  };
  // Gives a fresh base record with one change applied, so a row that expects false fails only if
  // that single field is ignored.
  auto with = [&](auto change) {
    auto d = base();
    change(*d);
    return d;
  };
  // The rows for "b" and "c" separate a null entry from a blank one and a longer map from an equal
  // one. The Meta row needs comparison by kind as well as amount: 1.0 and integer 1 must differ.
  const Case kCases[] = {
      {"same content", base(), true},
      {"other New", with([](InstanceDiff& d) { d.Attributes["a"]->New = "3"; }), false},
      {"entry present where absent",
       with([](InstanceDiff& d) { d.Attributes["b"] = Attr("", ""); }), false},
      {"extra entry", with([](InstanceDiff& d) { d.Attributes["c"] = Attr("", ""); }), false},
      {"NewExtra float where absent",
       with([](InstanceDiff& d) { d.Attributes["a"]->NewExtra = Value(1.0); }), false},
      {"Meta float 1 for integer 1", with([](InstanceDiff& d) { d.Meta["m"] = Value(1.0); }),
       false},
      {"Destroy", with([](InstanceDiff& d) { d.Destroy = true; }), false},
      {"DestroyDeposed", with([](InstanceDiff& d) { d.DestroyDeposed = true; }), false},
      {"DestroyTainted", with([](InstanceDiff& d) { d.DestroyTainted = true; }), false},
      {"Sensitive", with([](InstanceDiff& d) { d.Attributes["a"]->Sensitive = true; }), false},
      {"Type", with([](InstanceDiff& d) { d.Attributes["a"]->Type = 2; }), false},
      {"absent", nullptr, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Equal(base(), c.other), c.want) << c.name;
    // The reversed call also puts the null record on the left, which reaches the other half of the
    // null check.
    EXPECT_EQ(Equal(c.other, base()), c.want) << c.name << " (reversed)";
  }
  EXPECT_TRUE(Equal(InstanceDiffPtr(), InstanceDiffPtr()));
}

TEST(InstanceDiffTest, DeepCopyIsIndependent) {
  // The null entry at "b" and the taint flag are there to show that the copy keeps both.
  auto d = Diff({{"a", Attr("1", "2", kComputed)}, {"b", nullptr}}, kDestroyTainted);
  // Nested containers are used on purpose: a copy that shared the inner list or map would pass the
  // equality check and fail only after the edits further down.
  d->Attributes["a"]->NewExtra = Value(List{Value("x")});
  d->Meta["t"] = Value(Map{{"create", Value(int64_t{5})}});

  auto [copy, err] = d->Copy();
  ASSERT_FALSE(err);
  ASSERT_TRUE(copy);
  // Equality is checked before any edit, while both records should still hold the same content.
  EXPECT_TRUE(Equal(d, copy));
  EXPECT_NE(copy->Attributes["a"], d->Attributes["a"]) << "entries must not be shared";
  EXPECT_EQ(copy->Attributes["b"], nullptr);

  // Both edits reach inside the copy's containers. The original must still read one element "x"
  // and create = 5 afterwards.
  copy->Attributes["a"]->NewExtra.AsList().push_back(Value("y"));
  copy->Meta["t"].AsMap()["create"] = Value(int64_t{6});
  EXPECT_EQ(d->Attributes["a"]->NewExtra, Value(List{Value("x")}));
  EXPECT_EQ(d->Meta["t"], Value(Map{{"create", Value(int64_t{5})}}));

  // Copying a null record is a success that yields null, not an error.
  auto [none, none_err] = Copy(InstanceDiffPtr());
  EXPECT_FALSE(none);
  EXPECT_FALSE(none_err);
  EXPECT_FALSE(DeepCopy(InstanceDiffPtr()));
}

TEST(InstanceDiffTest, AccessorsAndSharedEntries) {
  auto d = std::make_shared<InstanceDiff>();
  d->SetAttribute("a", Attr("1", "2"));
  d->SetAttribute("b", nullptr);
  EXPECT_EQ(d->GetAttributesLen(), 2u);

  // A stored null and a missing key return the same pointer, so only the flag separates "b" (true)
  // from "c" (false).
  auto [b, found_b] = d->GetAttribute("b");
  EXPECT_TRUE(found_b);
  EXPECT_EQ(b, nullptr);
  auto [c, found_c] = d->GetAttribute("c");
  EXPECT_FALSE(found_c);
  EXPECT_EQ(c, nullptr);

  AttrDiffs copy = d->CopyAttributes();
  // Compares pointers, not contents: both maps must refer to the same entry object.
  EXPECT_EQ(copy["a"], d->GetAttribute("a").first) << "CopyAttributes shares the entries";
  d->DelAttribute("a");
  EXPECT_FALSE(d->GetAttribute("a").second);
  // The record has dropped "a", yet the map taken earlier still holds "a" and "b".
  EXPECT_EQ(copy.size(), 2u) << "the copied map is a new map";

  d->SetDestroy(true);
  d->SetDestroyDeposed(true);
  d->SetTainted(true);
  // Reading both the getter and the public field shows that the setter wrote the matching flag and
  // not one of the other two.
  EXPECT_TRUE(d->GetDestroy() && d->Destroy);
  EXPECT_TRUE(d->GetDestroyDeposed() && d->DestroyDeposed);
  EXPECT_TRUE(d->GetDestroyTainted() && d->DestroyTainted);
}

TEST(InstanceDiffTest, AttrDiffEmpty) {
  struct Case {
    ResourceAttrDiffPtr attr;
    bool want;
  };
  // The last row is the surprising one: with "a" on both sides, kRequiresNew does not make the
  // entry non-empty, while kComputed or kRemoved does.
  const Case kCases[] = {
      {Attr("a", "a"), true},
      {Attr("", ""), true},
      {Attr("a", "b"), false},
      {Attr("a", "a", kComputed), false},
      {Attr("a", "a", kRemoved), false},
      {Attr("a", "a", kRequiresNew), true},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.attr->Empty(), c.want) << c.attr->GoString();
}

TEST(InstanceDiffTest, GoStringShowsEntriesAndFlagsButNotMeta) {
  auto d = Diff({{"a", Attr("x", "y\n", kRequiresNew)}, {"b", nullptr}}, kDestroy);
  d->Attributes["a"]->NewExtra = Value(List{Value("y"), Value(int64_t{2})});
  // Set only to show that it is missing from the expected text.
  d->Meta["secret"] = Value("m");
  // The newline in New must appear as a backslash and an n, the null entry as nil, and the integer
  // in NewExtra without quotes.
  EXPECT_EQ(d->GoString(),
            "*core.InstanceDiff{Attributes:map[string]*core.ResourceAttrDiff{"
            "\"a\":*core.ResourceAttrDiff{Old:\"x\", New:\"y\\n\", NewComputed:false, "
            "NewRemoved:false, NewExtra:[]interface {}{\"y\", 2}, RequiresNew:true, "
            "Sensitive:false, Type:0}, \"b\":nil}, Destroy:true, DestroyDeposed:false, "
            "DestroyTainted:false}");
  EXPECT_EQ(GoString(InstanceDiffPtr()), "nil");
}

// ---------------------------------------------------------------------------------------
// Same

struct SameCase {
  const char* name;
  InstanceDiffPtr earlier;
  // The order of the two records matters: a key missing from this one can be excused by the
  // earlier entry, while an extra key here is excused only by a computed count or a "~" key in the
  // earlier one.
  InstanceDiffPtr later;
  bool same;
  // The full expected text, which is empty when the records are the same.
  const char* reason;
};

// Calls the free Same so that either side may be null.
void RunSameCases(const std::vector<SameCase>& cases) {
  for (const auto& c : cases) {
    SameResult got = Same(c.earlier, c.later);
    EXPECT_EQ(got.same, c.same) << c.name << ": " << got.reason;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

TEST(InstanceDiffSameTest, AbsentAndIdenticalRecords) {
  auto d = Diff({{"a", Attr("1", "2")}});
  RunSameCases({
      {"both absent", nullptr, nullptr, true, ""},
      {"earlier absent", nullptr, d, false, "one nil"},
      {"later absent", d, nullptr, false, "one nil"},
      {"same record", d, d, true, ""},
  });
  // Called on the member because the free function settles null and identical pointers itself, so
  // the table above never reaches the member's own checks for them.
  EXPECT_EQ(d->Same(nullptr).reason, "one nil");
  EXPECT_TRUE(d->Same(d).same);
}

TEST(InstanceDiffSameTest, FlagsAndKeys) {
  // Rows are settled in the order Same works: the replacement verdict, then Destroy, then the
  // keys. Values never matter, so 1 to 2 matches 7 to 9. A key missing later is excused if its
  // earlier entry was removed or computed, but a null entry excuses nothing. Extra keys are
  // reported in sorted order, hence "b, c" for a record built with c first.
  RunSameCases({
      {"values are not compared", Diff({{"a", Attr("1", "2")}}), Diff({{"a", Attr("7", "9")}}),
       true, ""},
      {"earlier requires new", Diff({{"a", Attr("1", "2", kRequiresNew)}}),
       Diff({{"a", Attr("1", "2")}}), false, "diff RequiresNew; old: true, new: false"},
      {"later requires new", Diff({{"a", Attr("1", "2")}}),
       Diff({{"a", Attr("1", "2", kRequiresNew)}}), false,
       "diff RequiresNew; old: false, new: true"},
      {"later tainted", Diff({}), Diff({}, kDestroyTainted), false,
       "diff RequiresNew; old: false, new: true"},
      // The recount of the earlier verdict looks at the entries only.
      {"earlier tainted, no forcing entry", Diff({}, kDestroyTainted), Diff({}), true, ""},
      {"destroy differs", Diff({{"a", Attr("1", "2")}}, kDestroy), Diff({{"a", Attr("1", "2")}}),
       false, "diff: Destroy; old: true, new: false"},
      {"destroy differs the other way", Diff({}), Diff({}, kDestroy), false,
       "diff: Destroy; old: false, new: true"},
      {"key missing later", Diff({{"a", Attr("1", "2")}, {"b", Attr("1", "2")}}),
       Diff({{"a", Attr("1", "2")}}), false, "attribute mismatch: b"},
      {"absent entry missing later", Diff({{"a", nullptr}}), Diff({}), false,
       "attribute mismatch: a"},
      {"removed key may be missing", Diff({{"a", Attr("1", "2")}, {"b", Attr("1", "", kRemoved)}}),
       Diff({{"a", Attr("1", "2")}}), true, ""},
      {"computed key may be missing", Diff({{"a", Attr("", "", kComputed)}}), Diff({}), true, ""},
      {"extra key later", Diff({{"a", Attr("1", "2")}}),
       Diff({{"a", Attr("1", "2")}, {"b", Attr("", "3")}}), false, "extra attributes: b"},
      {"several extra keys", Diff({}), Diff({{"c", Attr("", "3")}, {"b", Attr("", "3")}}), false,
       "extra attributes: b, c"},
  });
}

TEST(InstanceDiffSameTest, CollectionsShrinkingToNothing) {
  // The forcing entries lie under a map whose count goes to "0": the later diff, which
  // needs no replacement, is acceptable.
  auto shrinking = [](const char* count_new, unsigned count_flags, unsigned destroy) {
    // With a new count of "0" that is not computed, Same ignores everything under "m." when it
    // recounts the earlier verdict, so the forcing flag on m.a drops out. With "1", or with
    // kComputed set, m.a still counts and the verdicts differ.
    return Diff({{"m.%", Attr("1", count_new, count_flags)},
                 {"m.a", Attr("x", "", kRemoved | kRequiresNew)}},
                destroy);
  };
  // Has the same keys as the shrinking record but no forcing entry, so its own verdict is false
  // and the earlier record decides the outcome.
  auto later = Diff({{"m.%", Attr("1", "0")}, {"m.a", Attr("x", "", kRemoved)}});
  // In the rows with "n", that key lies outside the shrunken map: it keeps the earlier verdict
  // true unless it is computed, as the recount skips computed entries. "mx" shows that the ignored
  // prefix is "m." with its dot. In the last row the recount gives false while requiresNew() still
  // gives true, and that disagreement is what suppresses the Destroy difference.
  RunSameCases({
      {"map goes to zero", shrinking("0", 0, 0), later, true, ""},
      {"list goes to zero",
       Diff({{"l.#", Attr("1", "0")}, {"l.0", Attr("x", "", kRemoved | kRequiresNew)}}),
       Diff({{"l.#", Attr("1", "0")}, {"l.0", Attr("x", "", kRemoved)}}), true, ""},
      {"map keeps an entry", shrinking("1", 0, 0), later, false,
       "diff RequiresNew; old: true, new: false"},
      {"computed count is not a shrink", shrinking("0", kComputed, 0), later, false,
       "diff RequiresNew; old: true, new: false"},
      {"forcing entry outside the map",
       Diff({{"m.%", Attr("1", "0")}, {"m.a", Attr("x", "", kRemoved | kRequiresNew)},
             {"n", Attr("1", "2", kRequiresNew)}}),
       Diff({{"m.%", Attr("1", "0")}, {"m.a", Attr("x", "", kRemoved)}, {"n", Attr("1", "2")}}),
       false, "diff RequiresNew; old: true, new: false"},
      {"computed forcing entry outside the map does not count",
       Diff({{"m.%", Attr("1", "0")}, {"m.a", Attr("x", "", kRemoved | kRequiresNew)},
             {"n", Attr("", "", kComputed | kRequiresNew)}}),
       Diff({{"m.%", Attr("1", "0")}, {"m.a", Attr("x", "", kRemoved)}, {"n", Attr("", "")}}),
       true, ""},
      {"prefix is the map's own: m.%x is not under m.",
       Diff({{"m.%", Attr("1", "0")}, {"mx", Attr("1", "2", kRequiresNew)}}),
       Diff({{"m.%", Attr("1", "0")}, {"mx", Attr("1", "2")}}), false,
       "diff RequiresNew; old: true, new: false"},
      // Once the shrink changed the earlier verdict, a Destroy difference is not reported.
      {"destroy difference after a shrink", shrinking("0", 0, kDestroy), later, true, ""},
  });
}

TEST(InstanceDiffSameTest, CountKeys) {
  // A computed "list.#" sorts before "list.0", so it is met first and clears all keys starting
  // with "list." from both sides; "lists.0" lacks that dot and stays as an extra. A known count
  // clears nothing. It may be missing later only when the earlier record requires replacement,
  // which "x" brings about in one row.
  RunSameCases({
      {"computed list count covers its members",
       Diff({{"list.#", Attr("", "", kComputed)}, {"list.0", Attr("", "a")}}),
       Diff({{"list.1", Attr("", "b")}, {"list.7.x", Attr("", "c")}}), true, ""},
      {"computed map count covers its members", Diff({{"m.%", Attr("", "", kComputed)}}),
       Diff({{"m.k", Attr("", "v")}}), true, ""},
      {"computed count present later still covers members",
       Diff({{"list.#", Attr("", "", kComputed)}, {"list.0", Attr("", "a")}}),
       Diff({{"list.#", Attr("", "2")}, {"list.3", Attr("", "b")}}), true, ""},
      {"members of another list are not covered", Diff({{"list.#", Attr("", "", kComputed)}}),
       Diff({{"lists.0", Attr("", "b")}}), false, "extra attributes: lists.0"},
      {"known count missing later", Diff({{"list.#", Attr("1", "2")}}), Diff({}), false,
       "attribute mismatch: list.#"},
      {"known count missing later in a replacement",
       Diff({{"list.#", Attr("1", "2")}, {"x", Attr("1", "2", kRequiresNew)}}),
       Diff({{"x", Attr("1", "2", kRequiresNew)}}), true, ""},
      {"known count does not cover its members", Diff({{"list.#", Attr("1", "2")}}),
       Diff({{"list.#", Attr("1", "2")}, {"list.0", Attr("", "a")}}), false,
       "extra attributes: list.0"},
  });
}

TEST(InstanceDiffSameTest, ApproximatedSetElements) {
  // In the first row "s.~12.name" becomes a pattern for "s." plus digits, which takes out both
  // s.345.name and s.345.port. "~x" has no digits, so its pattern matches only its own text, yet
  // still as a prefix: s.~x removes s.~x.name. For missing members, each dotted prefix of the key
  // is tried in turn, so r.0.s.12.name is excused by r.0.s.~3.name, whereas st.12.name looks for
  // "st.~" and is not helped by "s.~3".
  RunSameCases({
      {"approximated element matches any code",
       Diff({{"s.#", Attr("", "1")}, {"s.~12.name", Attr("", "a")}}),
       Diff({{"s.#", Attr("", "1")}, {"s.345.name", Attr("", "a")}, {"s.345.port", Attr("", "1")}}),
       true, ""},
      {"plain element code must match", Diff({{"s.12.name", Attr("", "a")}}),
       Diff({{"s.345.name", Attr("", "a")}}), false, "attribute mismatch: s.12.name"},
      {"tilde without digits is no approximation", Diff({{"s.~x.name", Attr("", "a")}}),
       Diff({}), false, "attribute mismatch: s.~x.name"},
      {"tilde without digits still drops matching later keys",
       Diff({{"s.~x", Attr("", "", kComputed)}}), Diff({{"s.~x.name", Attr("", "a")}}), true, ""},
      {"approximated element of another set is not covered",
       Diff({{"s.~1.name", Attr("", "a")}}), Diff({{"t.2.name", Attr("", "a")}}), false,
       "extra attributes: t.2.name"},
      // The element still to compute may turn out to be one the set holds already: then the
      // set is unchanged and the later diff lists none of its members.
      {"members beside an approximated element may be missing later",
       Diff({{"s.12.name", Attr("a", "a")}, {"s.12.tags.#", Attr("0", "0")}, {"s.~3.name", Attr("", "b")},
             {"x", Attr("1", "2")}}),
       Diff({{"x", Attr("1", "2")}}), true, ""},
      {"members of a nested set beside an approximated element",
       Diff({{"r.0.s.12.name", Attr("a", "a")}, {"r.0.s.~3.name", Attr("", "b")}}), Diff({}), true, ""},
      {"an approximated element of another set covers nothing here",
       Diff({{"s.12.name", Attr("a", "a")}, {"t.~3.name", Attr("", "b")}}), Diff({}), false,
       "attribute mismatch: s.12.name"},
      {"a set key that only starts with the approximated set's",
       Diff({{"st.12.name", Attr("a", "a")}, {"s.~3.name", Attr("", "b")}}), Diff({}), false,
       "attribute mismatch: st.12.name"},
  });
}

// The rows that expect an extra key would pass as the same if the parts went unquoted: "a+" would
// match "aa", "[a]*" would match "a", and "ab?" would match "a". An unquoted "x(" would not
// compile at all.
TEST(InstanceDiffSameTest, KeysAreMatchedLiterallyAroundTheApproximatedElement) {
  // Map keys carry user data: pattern characters in them match only themselves, and
  // characters that would not form a pattern at all do not break the comparison.
  RunSameCases({
      {"plus is literal", Diff({{"a+.~1.v", Attr("", "x")}}), Diff({{"aa.2.v", Attr("", "x")}}),
       false, "extra attributes: aa.2.v"},
      {"plus matches itself", Diff({{"a+.~1.v", Attr("", "x")}}),
       Diff({{"a+.2.v", Attr("", "x")}}), true, ""},
      {"open parenthesis compiles", Diff({{"x(.~1.v", Attr("", "x")}}),
       Diff({{"x(.2.v", Attr("", "x")}}), true, ""},
      {"bracket and star are literal", Diff({{"[a]*.~1", Attr("", "x")}}),
       Diff({{"a.2", Attr("", "x")}}), false, "extra attributes: a.2"},
      {"question mark is literal", Diff({{"ab?.~1", Attr("", "x")}}),
       Diff({{"a.2", Attr("", "x")}}), false, "extra attributes: a.2"},
  });
}

}  // namespace
}  // namespace core
