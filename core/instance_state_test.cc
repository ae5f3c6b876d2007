/*
 * Checks how an instance state is merged with a diff, compared, printed and copied, and how
 * instance info and the kind enums turn into text. The tests build records through State() and
 * then set Meta, Ephemeral or Tainted by hand. Several operations are called both as members and
 * as free functions; the free forms also accept a null pointer, which stands for an absent record.
 * Printed forms are compared as whole strings, so a change in order, spacing or quoting fails
 * here.
 */
#include <gtest/gtest.h>

#include "core/instance.h"
#include "core/test_builders.h"

namespace core {
namespace {

using testing::Attr;
using testing::Diff;
using testing::kComputed;
using testing::kRemoved;

// Fills only the ID and the attributes, so Meta, Ephemeral and Tainted keep their defaults. The id
// is not copied into the attributes; a test that needs an "id" attribute must list it.
InstanceStatePtr State(std::string id, std::map<std::string, std::string> attrs) {
  auto s = std::make_shared<InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  return s;
}

TEST(InstanceStateTest, MergeDiffAppliesRemovedComputedAndNewValues) {
  auto state = State("k1", {{"id", "k1"}, {"a", "1"}, {"b", "2"}, {"c", "3"}});
  state->Meta["schema_version"] = Value("1");
  state->Ephemeral.Type = "t";
  state->Tainted = true;
  // One entry for each way a diff can act: "a" is replaced by 9, "b" is dropped, "d" becomes
  // UnknownValue because computed wins over the new text "ignored", and the null entry "e" adds
  // nothing. "c" has no entry and must come through as 3.
  auto diff = Diff({{"a", Attr("1", "9")},
                    {"b", Attr("2", "", kRemoved)},
                    {"d", Attr("", "ignored", kComputed)},
                    {"e", nullptr}});

  InstanceStatePtr merged = MergeDiff(state, diff);
  ASSERT_TRUE(merged);
  EXPECT_NE(merged, state);
  EXPECT_EQ(merged->Attributes, (std::map<std::string, std::string>{
                                    {"id", "k1"}, {"a", "9"}, {"c", "3"}, {"d", UnknownValue}}));
  EXPECT_EQ(merged->ID, "k1");
  EXPECT_EQ(merged->Meta, state->Meta);
  EXPECT_EQ(merged->Ephemeral, state->Ephemeral);
  EXPECT_TRUE(merged->Tainted);
  EXPECT_EQ(state->Attributes.at("a"), "1") << "the merged state is a new record";
  EXPECT_EQ(state->Attributes.at("b"), "2");
}

TEST(InstanceStateTest, MergeDiffOfAbsentStateOrAbsentDiff) {
  // With no state to start from, the result holds just what the diff adds and its ID stays empty.
  InstanceStatePtr merged = MergeDiff(nullptr, Diff({{"token", Attr("", "", kComputed)}}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->ID, "");
  EXPECT_EQ(merged->Attributes, (std::map<std::string, std::string>{{"token", UnknownValue}}));

  auto state = State("k1", {{"a", "1"}});
  // An absent diff still gives a new record, equal in content but not the same pointer, so a
  // caller may change the result without touching the input.
  InstanceStatePtr copy = state->MergeDiff(nullptr);
  EXPECT_TRUE(Equal(copy, state));
  EXPECT_NE(copy, state);
}

TEST(InstanceStateTest, EqualTable) {
  // Each call builds a new record, so a change made for one case cannot leak into another.
  auto base = [] {
    auto s = State("k1", {{"id", "k1"}, {"a", "1"}});
    s->Meta["n"] = Value(int64_t{1});
    return s;
  };
  auto with = [&](auto change) {
    auto s = base();
    change(*s);
    return s;
  };
  struct Case {
    const char* name;
    InstanceStatePtr other;
    bool want;
  };
  const Case kCases[] = {
      {"same content", base(), true},
      {"other ID", with([](InstanceState& s) { s.ID = "k2"; }), false},
      {"other value", with([](InstanceState& s) { s.Attributes["a"] = "2"; }), false},
      {"extra attribute", with([](InstanceState& s) { s.Attributes["b"] = ""; }), false},
      {"other key, same count",
       with([](InstanceState& s) {
         s.Attributes.erase("a");
         s.Attributes["b"] = "1";
       }),
       false},
      {"Meta float 1 for integer 1", with([](InstanceState& s) { s.Meta["n"] = Value(1.0); }),
       false},
      {"Meta missing", with([](InstanceState& s) { s.Meta.clear(); }), false},
      {"Tainted", with([](InstanceState& s) { s.Tainted = true; }), false},
      {"Ephemeral is not compared", with([](InstanceState& s) { s.Ephemeral.Type = "x"; }), true},
      {"absent", nullptr, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Equal(base(), c.other), c.want) << c.name;
    // Both directions are checked because a comparison that walks only the left side's keys would
    // miss an extra key on the right.
    EXPECT_EQ(Equal(c.other, base()), c.want) << c.name << " (reversed)";
  }
  EXPECT_TRUE(Equal(InstanceStatePtr(), InstanceStatePtr()));
  auto s = base();
  // Here both operands are the same record, so an implementation that locks each side has to
  // notice this first.
  EXPECT_TRUE(s->Equal(s));
}

TEST(InstanceStateTest, StringSkipsIdAndSortsKeys) {
  // Keys sort by byte value, which puts "B" before "a.#". The "id" attribute is left out because
  // the first line already shows the ID.
  auto s = State("k1", {{"z", "last"}, {"id", "k1"}, {"a.#", "1"}, {"B", "up"}});
  EXPECT_EQ(s->String(), "ID = k1\nB = up\na.# = 1\nz = last\nTainted = false\n");
  s->Tainted = true;
  EXPECT_EQ(String(s), "ID = k1\nB = up\na.# = 1\nz = last\nTainted = true\n");
  EXPECT_EQ(String(InstanceStatePtr()), "<not created>");
  // An empty ID means the instance does not exist, even when attributes are present.
  EXPECT_EQ(String(State("", {{"a", "1"}})), "<not created>");
}

TEST(InstanceStateTest, EmptySetAndDeepCopy) {
  EXPECT_TRUE(Empty(InstanceStatePtr()));
  EXPECT_TRUE(Empty(State("", {{"a", "1"}})));
  EXPECT_FALSE(Empty(State("k", {})));

  auto from = State("k1", {{"a", "1"}});
  from->Meta["list"] = Value(List{Value("x")});
  from->Ephemeral.ConnInfo["host"] = "h";
  from->Tainted = true;
  InstanceState to;
  // Ephemeral is checked separately below because Equal does not look at it.
  to.Set(*from);
  EXPECT_TRUE(to.Equal(*from));
  EXPECT_EQ(to.Ephemeral, from->Ephemeral);
  to.Set(to);  // itself: nothing to do, and no self-deadlock
  EXPECT_TRUE(to.Equal(*from));

  InstanceStatePtr copy = DeepCopy(from);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(Equal(copy, from));
  // The change is made inside a nested list, since a copy that shared its inner values would pass
  // a test that only replaced top-level entries.
  copy->Meta["list"].AsList().push_back(Value("y"));
  copy->Ephemeral.ConnInfo["host"] = "other";
  EXPECT_EQ(from->Meta["list"], Value(List{Value("x")}));
  EXPECT_EQ(from->Ephemeral.ConnInfo["host"], "h");
  EXPECT_FALSE(DeepCopy(InstanceStatePtr()));
}

TEST(InstanceInfoTest, HumanId) {
  struct Case {
    std::vector<std::string> path;
    const char* id;
    const char* want;
  };
  // The first path element is the root and is never printed. What remains is joined with dots
  // behind "module.", so {"root", "a", "b"} gives "module.a.b." before the id, and a path with
  // only the root gives no prefix.
  const Case kCases[] = {
      {{}, "x.y", "x.y"},
      {{"root"}, "x.y", "x.y"},
      {{"root", "child"}, "x.y", "module.child.x.y"},
      {{"root", "a", "b"}, "logentries_log.app", "module.a.b.logentries_log.app"},
  };
  for (const auto& c : kCases) {
    auto info = std::make_shared<InstanceInfo>();
    info->ModulePath = c.path;
    info->Id = c.id;
    EXPECT_EQ(HumanId(info), c.want) << c.id;
  }
  EXPECT_EQ(HumanId(InstanceInfoPtr()), "<nil>");
}

TEST(InstanceKindsTest, TextForms) {
  EXPECT_EQ(String(TypeInvalid), "TypeInvalid");
  EXPECT_EQ(String(TypePrimary), "TypePrimary");
  EXPECT_EQ(String(TypeTainted), "TypeTainted");
  EXPECT_EQ(String(TypeDeposed), "TypeDeposed");
  // A value without a name prints as its type and number, sign included.
  EXPECT_EQ(String(static_cast<InstanceType>(4)), "InstanceType(4)");
  EXPECT_EQ(String(static_cast<InstanceType>(-1)), "InstanceType(-1)");

  const std::pair<GraphType, const char*> kGraph[] = {
      {GraphTypeInvalid, "GraphTypeInvalid"}, {GraphTypeLegacy, "GraphTypeLegacy"},
      {GraphTypeRefresh, "GraphTypeRefresh"}, {GraphTypePlan, "GraphTypePlan"},
      {GraphTypePlanDestroy, "GraphTypePlanDestroy"}, {GraphTypeApply, "GraphTypeApply"},
      {GraphTypeInput, "GraphTypeInput"}, {GraphTypeValidate, "GraphTypeValidate"},
      {static_cast<GraphType>(8), "GraphType(8)"}, {static_cast<GraphType>(255), "GraphType(255)"},
  };
  for (const auto& [type, want] : kGraph) EXPECT_EQ(String(type), want);

  // The numbers are written as casts rather than enumerator names, so renumbering an enumerator
  // fails here. GraphTypeInvalid has no short name and must stay out of the map.
  const std::map<std::string, GraphType, std::less<>> kShort = {
      {"legacy", GraphType(1)}, {"refresh", GraphType(2)},      {"plan", GraphType(3)},
      {"plan-destroy", GraphType(4)}, {"apply", GraphType(5)}, {"input", GraphType(6)},
      {"validate", GraphType(7)},
  };
  EXPECT_EQ(GraphTypeMap(), kShort);
}

TEST(InstanceStateTest, GoStringIsALiteral) {
  auto s = State("k\"1", {{"a", "1"}});
  s->Meta["v"] = Value(int64_t{2});
  // The quote in the ID must come out escaped, as k\"1 between quotes; the expected string doubles
  // the escaping because it is itself a C++ literal.
  EXPECT_EQ(s->GoString(),
            "*core.InstanceState{ID:\"k\\\"1\", Attributes:map[string]string{\"a\":\"1\"}, "
            "Ephemeral:core.EphemeralState{ConnInfo:map[string]string{}, Type:\"\"}, "
            "Meta:map[string]interface {}{\"v\":2}, Tainted:false}");
  EXPECT_EQ(GoString(InstanceStatePtr()), "nil");
}

}  // namespace
}  // namespace core
