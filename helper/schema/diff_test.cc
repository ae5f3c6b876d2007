/*
 * Tests planning: a schema, a stored flat state and a configuration go into Diff, and the per-key
 * entries of the plan that comes out are compared with expected ones. A, Removed, Computed and
 * Forcing build expected entries; Entries copies a returned diff into a plain map so that whole
 * plans can be compared and Describe can print them. The Table test holds cases settled by one
 * Diff call, and the tests after it cover unknown values, replacement, sets and errors, some of
 * them going on to core::Same or Apply. The last test reads a hand-made diff through Data instead
 * of planning.
 */
#include <gtest/gtest.h>

#include <memory>
#include <any>
#include <string>
#include <vector>

#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/schema.h"
#include "helper/schema/set.h"
#include "helper/schema/test_provider.h"

namespace schema {
namespace {

using core::List;
using core::Map;
using core::ResourceAttrDiff;
using core::Value;

// The attributes are flat texts: a list or set has its count under "name.#", a map under "name.%",
// and elements follow under their index, code or key. Nothing here derives the counts, so a test
// must write them to match the elements.
std::shared_ptr<core::InstanceState> StateOf(std::string id, std::map<std::string, std::string> attrs) {
  auto s = std::make_shared<core::InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  return s;
}

// Sets the two texts and no flag. The helpers below add one flag each, so flags combine by
// nesting: Forcing(Removed("x", "")) is a removal that also replaces the instance.
ResourceAttrDiff A(std::string old, std::string nw) {
  ResourceAttrDiff a;
  a.Old = std::move(old);
  a.New = std::move(nw);
  return a;
}
// The new text is a parameter because a removed attribute shows the zero text of its type: "" for
// a string, "0" for an int, "false" for a bool.
ResourceAttrDiff Removed(std::string old, std::string nw) {
  ResourceAttrDiff a = A(std::move(old), std::move(nw));
  a.NewRemoved = true;
  return a;
}
// The old text is what the state holds, so a value that becomes unknown still shows what it
// replaces, as in Computed("arn:1").
ResourceAttrDiff Computed(std::string old, std::string nw = "") {
  ResourceAttrDiff a = A(std::move(old), std::move(nw));
  a.NewComputed = true;
  return a;
}
ResourceAttrDiff Forcing(ResourceAttrDiff a) {
  a.RequiresNew = true;
  return a;
}

using Want = std::map<std::string, ResourceAttrDiff>;

// The entries of a diff by key, for comparison with a table.
Want Entries(const std::shared_ptr<core::InstanceDiff>& d) {
  // A null diff gives an empty map, just as a diff without entries would. A test that expects no
  // plan at all must therefore check the pointer itself.
  Want out;
  if (!d) return out;
  for (const auto& [k, v] : d->Attributes) {
    // A null entry is recorded as a failure but does not end the loop; its key is left out instead
    // of being dereferenced.
    EXPECT_TRUE(v) << k;
    if (v) out[k] = *v;
  }
  return out;
}

std::string Describe(const Want& w) {
  std::string s;
  for (const auto& [k, v] : w) s += k + " = " + v.GoString() + "\n";
  return s;
}

// The member code of a value in a set attribute.
std::string CodeOf(const Schema& setSchema, const Value& v) {
  // Asks the set held by the schema's own zero value, so the code follows from the schema's
  // element type and hash function and not from a number written in a test. The schema must be of
  // TypeSet.
  return AsSet(setSchema.ZeroValue())->hash(v);
}

using Calls = std::vector<std::string>;

SchemaPtr Elem(ValueType t) { return std::make_shared<const Schema>(Schema{.Type = t}); }

// Must stay above kTags, which copies this pointer: globals of one file are initialized in the
// order they are written, so the other way round kTags would get an empty element type.
const auto kText = std::make_shared<const Schema>(Schema{.Type = TypeString});
const Schema kTags{.Type = TypeSet, .Optional = true, .Elem = kText};

struct DiffCase {
  const char* name;
  schemaMap schema;
  // Null stands for an instance that does not exist yet; StateOf("1", {}) is an existing one with
  // nothing stored.
  std::shared_ptr<core::InstanceState> state;
  Map config;
  Want want;  // empty: no diff at all
};

TEST(SchemaDiffTest, Table) {
  // Two of the set cases need a closer look. With its own hash function, the configured "-7" gets
  // the key "n.7": it is converted to an int before hashing, since a text would hash to 0, and the
  // key drops the sign of the code. In the same case "n.5" is listed as "5" to "5", because a set
  // that changes lists its unchanged members too.
  const DiffCase cases[] = {
      {"new primitives of every type",
       {{"s", {.Type = TypeString, .Optional = true}},
        {"i", {.Type = TypeInt, .Optional = true}},
        {"f", {.Type = TypeFloat, .Optional = true}},
        {"b", {.Type = TypeBool, .Optional = true}}},
       nullptr,
       {{"s", "x"}, {"i", 7}, {"f", 1000000.5}, {"b", true}},
       {{"s", A("", "x")}, {"i", A("", "7")}, {"f", A("", "1000000.5")}, {"b", A("", "true")}}},
      {"configuration equal to state",
       {{"s", {.Type = TypeString, .Optional = true}},
        {"tags", kTags}},
       StateOf("1", {{"s", "x"},
                     {"tags.#", "2"},
                     {"tags." + CodeOf(kTags, "a"), "a"},
                     {"tags." + CodeOf(kTags, "b"), "b"}}),
       {{"s", "x"}, {"tags", List{"b", "a"}}},
       {}},
      {"bool stored true configured true",
       {{"b", {.Type = TypeBool, .Optional = true}}},
       StateOf("1", {{"b", "true"}}),
       {{"b", true}},
       {}},
      {"bool changed from true to false",
       {{"b", {.Type = TypeBool, .Optional = true}}},
       StateOf("1", {{"b", "true"}}),
       {{"b", "false"}},
       {{"b", A("true", "false")}}},
      {"optional attributes removed from the configuration",
       {{"s", {.Type = TypeString, .Optional = true}},
        {"i", {.Type = TypeInt, .Optional = true}},
        {"b", {.Type = TypeBool, .Optional = true}}},
       StateOf("1", {{"s", "x"}, {"i", "4"}, {"b", "true"}}),
       {},
       {{"s", Removed("x", "")}, {"i", Removed("4", "0")}, {"b", Removed("true", "false")}}},
      {"removed force-new attribute requires a new instance",
       {{"s", {.Type = TypeString, .Optional = true, .ForceNew = true}}},
       StateOf("1", {{"s", "x"}}),
       {},
       {{"s", Forcing(Removed("x", ""))}}},
      {"computed attribute, existing instance",
       {{"c", {.Type = TypeString, .Computed = true}},
        {"oc", {.Type = TypeString, .Optional = true, .Computed = true}}},
       StateOf("1", {{"c", "known"}}),
       {},
       {}},
      {"computed attribute, new instance",
       {{"c", {.Type = TypeString, .Computed = true}}},
       nullptr,
       {},
       {{"c", Computed("")}}},
      {"state function: processed text and configured value",
       {{"s",
         {.Type = TypeString, .Optional = true, .StateFunc = [](const Value& v) {
            // "NEW" becomes "new" here, and it is this text, not the configured one, that is
            // compared with the stored "old".
            return ToLower(v.AsString());
          }}}},
       StateOf("1", {{"s", "old"}}),
       {{"s", "NEW"}},
       {{"s", [] {
           // New holds the processed text and NewExtra the value as configured, which none of the
           // helpers can express, so the entry is built in place.
           ResourceAttrDiff a = A("old", "new");
           a.NewExtra = Value("NEW");
           return a;
         }()}}},
      {"state function: processed text equal to the stored one",
       {{"s",
         {.Type = TypeString, .Optional = true, .StateFunc = [](const Value& v) {
            // "SAME" is processed to "same", which equals the stored text, so the difference in
            // case alone plans nothing.
            return ToLower(v.AsString());
          }}}},
       StateOf("1", {{"s", "same"}}),
       {{"s", "SAME"}},
       {}},
      {"suppressing every key hides counts and members",
       {{"l",
         {.Type = TypeList,
          .Optional = true,
          .DiffSuppressFunc = [](const std::string&, const std::string&, const std::string&,
                                 ResourceData&) { return true; },
          .Elem = kText}},
        {"m",
         {.Type = TypeMap,
          .Optional = true,
          .DiffSuppressFunc = [](const std::string&, const std::string&, const std::string&,
                                 ResourceData&) { return true; }}}},
       StateOf("1", {}),
       {{"l", List{"a", "b"}}, {"m", Map{{"k", "v"}}}},
       {}},
      {"list grows from one element to two",
       {{"l", {.Type = TypeList, .Optional = true, .Elem = kText}}},
       StateOf("1", {{"l.#", "1"}, {"l.0", "a"}}),
       {{"l", List{"a", "b"}}},
       {{"l.#", A("1", "2")}, {"l.1", A("", "b")}}},
      {"map loses one key",
       {{"m", {.Type = TypeMap, .Optional = true}}},
       StateOf("1", {{"m.%", "2"}, {"m.a", "1"}, {"m.b", "2"}}),
       {{"m", Map{{"a", "1"}}}},
       {{"m.%", A("2", "1")}, {"m.b", Removed("2", "")}}},
      {"sensitive values are marked, removals are not",
       {{"p", {.Type = TypeString, .Optional = true, .Sensitive = true}},
        {"q", {.Type = TypeString, .Optional = true, .Sensitive = true}}},
       StateOf("1", {{"q", "gone"}}),
       {{"p", "secret"}},
       {{"p",
         [] {
           ResourceAttrDiff a = A("", "secret");
           a.Sensitive = true;
           return a;
         }()},
        {"q", Removed("gone", "")}}},
      {"set with its own hash function, forcing a new instance",
       {{"n",
         {.Type = TypeSet,
          .Optional = true,
          .ForceNew = true,
          .Elem = std::make_shared<const Schema>(Schema{.Type = TypeInt}),
          .Set = [](const Value& v) { return v.IsInt() ? static_cast<int>(v.AsInt()) : 0; }}}},
       StateOf("1", {{"n.#", "1"}, {"n.5", "5"}}),
       {{"n", List{5, "-7"}}},
       {{"n.#", Forcing(A("1", "2"))}, {"n.5", A("5", "5")}, {"n.7", Forcing(A("", "-7"))}}},
      {"computed collections of a new instance",
       {{"l", {.Type = TypeList, .Computed = true, .Elem = kText}},
        {"m", {.Type = TypeMap, .Computed = true}},
        {"st", {.Type = TypeSet, .Computed = true, .Elem = kText}}},
       nullptr,
       {},
       {{"l.#", Computed("")}, {"m.%", Computed("")}, {"st.#", Computed("")}}},
      {"nested list of objects with a force-new field",
       {{"rule",
         {.Type = TypeList, .Optional = true, .Elem = [] {
            auto r = std::make_shared<Resource>();
            // The force-new mark sits on the field and not on the list, so "rule.0.action" is
            // expected to force while "rule.#" is listed as "1" to "1" without the flag.
            r->Schema = schemaMap{{"action", {.Type = TypeString, .Required = true, .ForceNew = true}}};
            return std::shared_ptr<const Resource>(r);
          }()}}},
       StateOf("1", {{"rule.#", "1"}, {"rule.0.action", "allow"}}),
       {{"rule", List{Map{{"action", "deny"}}}}},
       {{"rule.#", A("1", "1")}, {"rule.0.action", Forcing(A("allow", "deny"))}}},
  };

  for (const DiffCase& c : cases) {
    auto [d, err] = c.schema.Diff(c.state, ConfigOf(c.config));
    // An ASSERT leaves the whole test, so the cases after a failing one do not run; the EXPECT
    // checks below let the loop go on.
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    if (c.want.empty()) {
      // Requires a null pointer and not merely a diff without entries, which Entries could not
      // tell apart.
      EXPECT_EQ(d, nullptr) << c.name << " gave:\n" << Describe(Entries(d));
      continue;
    }
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(Entries(d), c.want) << c.name << " gave:\n" << Describe(Entries(d)) << "want:\n"
                                  << Describe(c.want);
  }
}

TEST(SchemaDiffTest, ComputedValueOfAStoredNumberIsUnknownNotRemoved) {
  // A configured value that is only known after apply keeps the attribute: it must not plan a
  // removal, which would drop the key from the planned state.
  schemaMap m{{"i", {.Type = TypeInt, .Optional = true}}};
  auto c = ConfigOf({{"i", core::UnknownValue}});
  // The two forms of the configuration differ here: the evaluated one holds the unknown marker,
  // the raw one the expression as written.
  c->Raw["i"] = "${other.id}";
  auto [d, err] = m.Diff(StateOf("1", {{"i", "4"}}), c);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(d);
  auto [attr, found] = d->GetAttribute("i");
  ASSERT_TRUE(found && attr);
  EXPECT_TRUE(attr->NewComputed);
  EXPECT_FALSE(attr->NewRemoved);
  // The stored "4" stays as the old text although the new value is unknown.
  EXPECT_EQ(attr->Old, "4");
}

// An unknown number or bool reads as its zero text, which may equal what is stored. The plan
// must still show the value as still to compute, or the diff made at apply, once the value is
// known, carries an entry the plan did not have.
TEST(SchemaDiffTest, UnknownValueOverStoredZeroIsComputed) {
  struct Case {
    ValueType type;
    const char* stored;
    // Must differ from the stored value, so that the diff made with it has an entry for "v" to
    // hold against the plan.
    Value known;
  };
  const Case cases[] = {
      {TypeInt, "0", 5},
      {TypeBool, "false", true},
      {TypeFloat, "0", 2.5},
      {TypeString, "", "x"},
  };
  for (const Case& c : cases) {
    // "s" has the value "a" in both state and configuration, so it must stay out of the plan; the
    // size check below relies on that.
    schemaMap m{{"v", {.Type = c.type, .Optional = true}}, {"s", {.Type = TypeString, .Optional = true}}};
    auto state = StateOf("1", {{"v", c.stored}, {"s", "a"}});
    auto unknown = ConfigOf({{"v", core::UnknownValue}, {"s", "a"}});
    unknown->Raw["v"] = "${other.v}";
    auto [plan, err] = m.Diff(state, unknown);
    ASSERT_FALSE(err) << err.Text();
    // (New is not meaningful beside NewComputed: a text shows its written form.)
    const Want got = Entries(plan);
    ASSERT_EQ(got.size(), 1u) << c.type.String() << " gave:\n" << Describe(got);
    ASSERT_TRUE(got.count("v")) << c.type.String() << " gave:\n" << Describe(got);
    const ResourceAttrDiff& v = got.at("v");
    EXPECT_TRUE(v.NewComputed && !v.NewRemoved && v.Old == c.stored) << c.type.String() << ": " << v.GoString();

    // Plans again from the same state, now with the value known, as happens at apply. For the int,
    // the plan has "v" as computed over "0" and this diff has "0" to "5"; Same must accept the
    // pair.
    auto [atApply, aerr] = m.Diff(state, ConfigOf({{"v", c.known}, {"s", "a"}}));
    ASSERT_FALSE(aerr) << aerr.Text();
    core::SameResult same = core::Same(plan, atApply);
    EXPECT_TRUE(same.same) << c.type.String() << ": " << same.reason;
  }
}

// The same inside the elements of a list of objects: the list read from the configuration
// holds the unknown field as its zero value and so equals the stored list.
TEST(SchemaDiffTest, UnknownFieldOverStoredZeroInAListIsComputed) {
  auto elem = std::make_shared<Resource>();
  elem->Schema = schemaMap{{"n", {.Type = TypeInt, .Optional = true}}, {"b", {.Type = TypeBool, .Optional = true}}};
  schemaMap m{{"l", {.Type = TypeList, .Optional = true, .Elem = std::shared_ptr<const Resource>(elem)}}};
  // Both fields are stored as their zero texts, so reading the unknown "n" as 0 makes the
  // configured element look equal to the stored one.
  auto state = StateOf("1", {{"l.#", "1"}, {"l.0.n", "0"}, {"l.0.b", "false"}});
  auto unknown = ConfigOf({{"l", List{Map{{"n", core::UnknownValue}, {"b", false}}}}});
  unknown->Raw["l"] = List{Map{{"n", "${other.n}"}, {"b", false}}};
  auto [plan, err] = m.Diff(state, unknown);
  ASSERT_FALSE(err) << err.Text();
  const Want got = Entries(plan);
  // Without this entry the second diff below, which takes "l.0.n" from "0" to "7", would hold a
  // key that the plan lacks.
  ASSERT_TRUE(got.count("l.0.n")) << Describe(got);
  EXPECT_TRUE(got.at("l.0.n").NewComputed) << got.at("l.0.n").GoString();

  auto [atApply, aerr] = m.Diff(state, ConfigOf({{"l", List{Map{{"n", 7}, {"b", false}}}}}));
  ASSERT_FALSE(aerr) << aerr.Text();
  core::SameResult same = core::Same(plan, atApply);
  EXPECT_TRUE(same.same) << same.reason;
}

// A change anywhere inside a ForceNew list or set of objects can only be made by replacing the
// instance, so a resource without Update can still apply every plan.
TEST(SchemaDiffTest, ChangeInsideForceNewCollectionOfObjectsReplaces) {
  auto rule = std::make_shared<Resource>();
  // No field in here forces replacement. The mark is on the collection that holds the objects, and
  // the plan has to carry it down to the fields, even to the elements of the nested "ports" list.
  rule->Schema = schemaMap{{"action", {.Type = TypeString, .Required = true}},
                           {"ports", {.Type = TypeList, .Optional = true, .Elem = Elem(TypeInt)}},
                           {"id", {.Type = TypeString, .Computed = true}}};
  const Map first{{"action", "allow"}, {"ports", List{80}}};
  struct Change {
    const char* name;
    Map rule;
  };
  const Change changes[] = {
      {"field changed", {{"action", "deny"}, {"ports", List{80}}}},
      {"nested list grown", {{"action", "allow"}, {"ports", List{80, 443}}}},
      {"nested element changed", {{"action", "allow"}, {"ports", List{81}}}},
  };
  // The two collections key their members differently: a list by position, as in "rules.0.action",
  // a set by code. The checks below therefore go by the "rules." prefix and not by full keys.
  for (ValueType collection : {TypeList, TypeSet}) {
    Calls calls;
    Resource r;
    // Update is left unset on purpose of the test: both top-level attributes force replacement, so
    // delete and create must be enough for each change.
    r.Schema = schemaMap{
        {"name", {.Type = TypeString, .Required = true, .ForceNew = true}},
        {"rules",
         {.Type = collection, .Optional = true, .ForceNew = true, .Elem = std::shared_ptr<const Resource>(rule)}}};
    r.Create = [&calls](ResourceData& d, const std::any&) -> base::Error {
      calls.push_back("create");
      d.SetId("new");
      return {};
    };
    r.Read = [](ResourceData&, const std::any&) -> base::Error { return {}; };
    r.Delete = [&calls](ResourceData&, const std::any&) -> base::Error {
      calls.push_back("delete");
      return {};
    };
    ASSERT_FALSE(r.InternalValidate(nullptr, true)) << r.InternalValidate(nullptr, true).Text();

    auto [created, cerr] = r.Diff(nullptr, ConfigOf({{"name", "n"}, {"rules", List{first}}}));
    ASSERT_FALSE(cerr) << cerr.Text();
    // Building the state from a first plan gives the stored keys, set codes included, the form
    // that planning itself produces.
    auto state = core::MergeDiff(nullptr, created);
    // The merged plan starts from no instance, so the ID is set by hand to make the later plans
    // start from an existing one.
    state->ID = "old";
    for (const Change& ch : changes) {
      const std::string what = collection.String() + ", " + ch.name;
      auto [plan, err] = r.Diff(state, ConfigOf({{"name", "n"}, {"rules", List{ch.rule}}}));
      ASSERT_FALSE(err) << what << ": " << err.Text();
      ASSERT_TRUE(plan) << what;
      // Checks the plan as a whole; the loop below checks that each changed entry under "rules."
      // carries the flag itself, not just some entry such as the count.
      EXPECT_TRUE(plan->RequiresNew()) << what << " gave:\n" << Describe(Entries(plan));
      // (A computed field is planned as for the new instance, which is not a change of its own.)
      for (const auto& [k, attr] : plan->Attributes) {
        // An entry with equal texts, like an unchanged field listed for the new instance, is
        // exempt unless it is a removal.
        if (attr && k.starts_with("rules.") && !attr->NewComputed && (attr->Old != attr->New || attr->NewRemoved)) {
          EXPECT_TRUE(attr->RequiresNew) << what << ": " << k << " " << attr->GoString();
        }
      }
      // The list is shared by all changes of one collection type, so it is emptied to hold the
      // calls of this Apply alone.
      calls.clear();
      auto [applied, aerr] = r.Apply(state, plan, std::any());
      EXPECT_FALSE(aerr) << what << ": " << aerr.Text();
      // The order counts: the old instance has to be deleted before the new one is created.
      EXPECT_EQ(calls, (Calls{"delete", "create"})) << what;
    }
  }
}

TEST(SchemaDiffTest, UnknownCollections) {
  schemaMap m{{"l", {.Type = TypeList, .Optional = true, .ForceNew = true, .Elem = kText}},
              {"m", {.Type = TypeMap, .Optional = true}}};
  // One unknown element makes the size of the whole list unknown, and one unknown value does the
  // same for the map, so the checks look at the count keys.
  auto c = ConfigOf({{"l", List{core::UnknownValue}}, {"m", Map{{"k", core::UnknownValue}}}});
  c->Raw = {{"l", List{"${var.l}"}}, {"m", Map{{"k", "${var.k}"}}}};
  auto [d, err] = m.Diff(StateOf("1", {{"l.#", "1"}, {"l.0", "a"}}), c);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(d);
  auto [l, lfound] = d->GetAttribute("l.#");
  ASSERT_TRUE(lfound && l);
  // The old count "1" comes from the state, and the list's own force-new mark is on the count
  // entry.
  EXPECT_EQ(*l, Forcing(Computed("1")));
  auto [mc, mfound] = d->GetAttribute("m.%");
  ASSERT_TRUE(mfound && mc);
  // The state has no "m.%", so the old text is empty and not "0".
  EXPECT_EQ(*mc, Computed(""));
}

TEST(SchemaDiffTest, SetMemberReplacedListsEveryMember) {
  Schema tags{.Type = TypeSet, .Optional = true, .Elem = kText};
  schemaMap m{{"tags", tags}};
  const std::string a = CodeOf(tags, "a"), b = CodeOf(tags, "b"), c = CodeOf(tags, "c");
  auto state = StateOf("1", {{"tags.#", "2"}, {"tags." + a, "a"}, {"tags." + b, "b"}});
  auto [d, err] = m.Diff(state, ConfigOf({{"tags", List{"a", "c"}}}));
  ASSERT_FALSE(err) << err.Text();
  // The set goes from {a, b} to {a, c}. Its size stays 2, so there is no "tags.#" entry, yet the
  // unchanged "a" is listed because another member changed.
  const Want want = {
      {"tags." + a, A("a", "a")},
      {"tags." + b, Removed("b", "")},
      {"tags." + c, A("", "c")},
  };
  EXPECT_EQ(Entries(d), want) << Describe(Entries(d));
}

TEST(SchemaDiffTest, SetOfObjectsNewMemberHasEveryField) {
  auto port = std::make_shared<Resource>();
  port->Schema = schemaMap{{"from", {.Type = TypeInt, .Required = true}},
                           {"id", {.Type = TypeString, .Computed = true}}};
  Schema ports{.Type = TypeSet, .Optional = true, .Elem = std::shared_ptr<const Resource>(port)};
  schemaMap m{{"ports", ports}};
  // The code is taken from an object without "id", and the plan has to arrive at the same one: a
  // computed field that is still unknown must not change the key of its member.
  const std::string code = CodeOf(ports, Map{{"from", 80}});
  auto [d, err] = m.Diff(nullptr, ConfigOf({{"ports", List{Map{{"from", 80}}}}}));
  ASSERT_FALSE(err) << err.Text();
  const Want want = {
      {"ports.#", A("0", "1")},
      {"ports." + code + ".from", A("", "80")},
      {"ports." + code + ".id", Computed("")},
  };
  EXPECT_EQ(Entries(d), want) << Describe(Entries(d));
}

TEST(SchemaDiffTest, ComputedSetCarriesStoredCount) {
  Schema tags{.Type = TypeSet, .Optional = true, .Elem = kText};
  schemaMap m{{"tags", tags}};
  const std::string a = CodeOf(tags, "a");
  struct Case {
    std::map<std::string, std::string> attrs;
    // A stored count of "0" is expected as an empty old text, the same as no stored count; a count
    // of "1" is kept as it is.
    std::string wantOld;
  };
  const Case cases[] = {
      {{{"tags.#", "1"}, {"tags." + a, "a"}}, "1"},
      {{{"tags.#", "0"}}, ""},
      {{}, ""},
  };
  for (const Case& tc : cases) {
    // A list holding an unknown element: its count is unknown.
    auto c = ConfigOf({{"tags", List{core::UnknownValue}}});
    c->Raw["tags"] = List{"${var.tag}"};
    auto [d, err] = m.Diff(StateOf("1", tc.attrs), c);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Entries(d), (Want{{"tags.#", Computed(tc.wantOld)}})) << Describe(Entries(d));
  }
}

TEST(SchemaDiffTest, TaintedInstanceIsPlannedAsNew) {
  schemaMap m{{"s", {.Type = TypeString, .Optional = true}},
              {"c", {.Type = TypeString, .Computed = true}}};
  auto state = StateOf("1", {{"s", "x"}, {"c", "known"}});
  // Configuration and stored values agree, so whatever is planned comes from this flag alone.
  state->Tainted = true;
  auto [d, err] = m.Diff(state, ConfigOf({{"s", "x"}}));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(d);
  // The replacement is carried by this flag, since no entry below has RequiresNew.
  EXPECT_TRUE(d->DestroyTainted);
  // As for a new instance, with the stored texts as old values and nothing forcing.
  EXPECT_EQ(Entries(d), (Want{{"s", A("x", "x")}, {"c", Computed("known")}})) << Describe(Entries(d));
}

TEST(SchemaDiffTest, ForceNewChangeReplansOtherAttributesAsNew) {
  schemaMap m{{"name", {.Type = TypeString, .Required = true, .ForceNew = true}},
              {"size", {.Type = TypeInt, .Optional = true}},
              {"arn", {.Type = TypeString, .Computed = true}}};
  // "size" is stored as "3" and configured as 3, so "name" is the one attribute whose configured
  // value changes.
  auto state = StateOf("1", {{"name", "a"}, {"size", "3"}, {"arn", "arn:1"}});
  auto [d, err] = m.Diff(state, ConfigOf({{"name", "b"}, {"size", 3}}));
  ASSERT_FALSE(err) << err.Text();
  // The new instance needs its full set of values, so "size" is listed as "3" to "3" and "arn" is
  // to be computed again. The flag stays on "name", the cause of the replacement.
  EXPECT_EQ(Entries(d), (Want{{"name", Forcing(A("a", "b"))},
                              {"size", A("3", "3")},
                              {"arn", Computed("arn:1")}}))
      << Describe(Entries(d));
}

TEST(SchemaDiffTest, Errors) {
  schemaMap bad{{"x", {.Type = typeObject, .Optional = true}}};
  // The configuration is empty, so the type of an attribute is checked even where no value is
  // given for it.
  auto [d1, err1] = bad.Diff(nullptr, ConfigOf({}));
  EXPECT_EQ(err1.Text(), "x: unknown type 8");
  EXPECT_EQ(d1, nullptr);

  // The element is given as a bare type, where the other schemas give a pointer to a Schema or a
  // Resource; planning a value for it must end in an error.
  schemaMap noElem{{"l", {.Type = TypeList, .Optional = true, .Elem = TypeString}}};
  auto [d2, err2] = noElem.Diff(nullptr, ConfigOf({{"l", List{"a"}}}));
  EXPECT_EQ(err2.Text(), "l: unknown element type (internal)");
  EXPECT_EQ(d2, nullptr);

  // The flat form keeps a map's count under "%" (a list's under "#"): a configured entry
  // there could not be stored, so the plan fails instead of losing it at apply.
  schemaMap maps{{"m", {.Type = TypeMap, .Optional = true}}};
  // The entry "a" equals the stored one, so the error can come from the added key alone. Both
  // count marks are refused for a map, although a map's own count uses just "%".
  for (const char* key : {"#", "%"}) {
    auto [d3, err3] = maps.Diff(StateOf("1", {{"m.%", "1"}, {"m.a", "x"}}), ConfigOf({{"m", Map{{"a", "x"}, {key, "y"}}}}));
    EXPECT_EQ(err3.Text(), std::string("m: map key \"") + key + "\" cannot be stored");
    EXPECT_EQ(d3, nullptr);
  }
}

TEST(SchemaDiffTest, UnreadableStoredValueFailsThePlan) {
  schemaMap m{{"i", {.Type = TypeInt, .Optional = true}}};
  // The configured 3 is valid; it is the stored text that cannot be read as an int. The plan has
  // to fail and name that text, and not treat it as zero or as absent.
  auto [d, err] = m.Diff(StateOf("1", {{"i", "not-a-number"}}), ConfigOf({{"i", 3}}));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("not-a-number"), std::string::npos) << err.Text();
  EXPECT_EQ(d, nullptr);
}

TEST(SchemaDiffTest, DataHasStateAndDiffButNoConfig) {
  schemaMap m{{"s", {.Type = TypeString, .Optional = true}}};
  auto diff = std::make_shared<core::InstanceDiff>();
  // Entries are held by pointer, so the helper's value is wrapped before it goes into the diff.
  diff->Attributes["s"] = std::make_shared<ResourceAttrDiff>(A("x", "y"));
  auto [d, err] = m.Data(StateOf("7", {{"s", "x"}}), diff);
  ASSERT_FALSE(err);
  EXPECT_EQ(d->Id(), "7");
  // The old value is read from the state and the new one from the diff laid over it; no
  // configuration is passed that could supply "y".
  auto [o, n] = d->GetChange("s");
  EXPECT_EQ(o, Value("x"));
  EXPECT_EQ(n, Value("y"));
}

}  // namespace
}  // namespace schema
