/*
 * Runs configurations through the schema validation and compares the returned warnings and errors
 * with expected texts. Most cases are rows of one table that pair a schema with a configuration.
 * The separate tests check what a row cannot express: log output, defaults, the values handed to
 * validate functions, a direct call to validateObject and a resource from the fixtures. Error
 * texts are sorted before they are compared, so the order in which attributes are visited does not
 * matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/format.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/schema.h"
#include "helper/schema/test_fixtures.h"
#include "helper/schema/test_provider.h"

namespace schema {
namespace {

using core::List;
using core::Map;
using core::Value;
using Texts = std::vector<std::string>;

// Takes the list by value, so the caller's own list keeps its order. Duplicates stay, which lets a
// text reported twice show up as a difference.
Texts Sorted(Texts t) {
  std::sort(t.begin(), t.end());
  return t;
}

// The result is sorted, so a literal compared with it directly must be written in sorted order or
// go through Sorted itself.
Texts ErrorTexts(const ValidateResult& r) {
  Texts out;
  for (const auto& e : r.errors) out.push_back(e.Text());
  return Sorted(out);
}

// Every text matches one pattern and the other way round; a pattern ending in "*" matches the
// texts that start with what comes before it (the tail is the number parser's own wording).
bool Matches(const Texts& got, const Texts& patterns) {
  // Equal sizes, together with each pattern claiming a text of its own, make the match one to one:
  // no text can be left over once all patterns have found theirs.
  if (got.size() != patterns.size()) return false;
  // Marks texts already claimed, so two equal patterns need two equal texts. A pattern takes the
  // first free text that fits and keeps it; an exact pattern therefore belongs before a starred
  // one with the same beginning.
  std::vector<bool> used(got.size());
  for (const auto& p : patterns) {
    bool found = false;
    for (size_t i = 0; i < got.size() && !found; i++) {
      if (used[i]) continue;
      // The emptiness test guards back(), which must not be called on an empty string. Searching
      // backwards from position 0 can only match at the start, so "i: *" accepts "i: abc" but not
      // "xi: abc".
      const bool ok = !p.empty() && p.back() == '*' ? got[i].rfind(p.substr(0, p.size() - 1), 0) == 0
                                                    : got[i] == p;
      if (ok) used[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// The brackets keep neighbouring texts apart in a failure message and make an empty one visible.
std::string Join(const Texts& t) {
  std::string s;
  for (const auto& x : t) s += "[" + x + "] ";
  return s;
}

// Element schema for lists of texts. It sets neither Optional nor Required because validateList
// hands elements straight to validateType, past the check that rejects attributes with neither
// flag.
const auto kText = std::make_shared<const Schema>(Schema{.Type = TypeString});

// Having a Resource as its element type is what sends each item of a list through validateObject,
// with unknown keys reported per item.
std::shared_ptr<const Resource> ObjectOf(schemaMap m) {
  auto r = std::make_shared<Resource>();
  r->Schema = std::move(m);
  return r;
}

// A configuration where the keys of `unknown` are not known yet: evaluated to the unknown
// value marker, written as a reference.
std::shared_ptr<core::ResourceConfig> WithUnknown(Map m, const std::vector<std::string>& unknown) {
  auto c = ConfigOf(m);
  // Both maps need the entry. The marker in Config makes the lookup switch to Raw, and a key
  // absent there would count as not set instead of unknown.
  for (const auto& k : unknown) {
    c->Config[k] = core::UnknownValue;
    c->Raw[k] = "${var." + k + "}";
  }
  return c;
}

// Warnings are compared as exact texts, while errors are patterns for Matches and may end in a
// star.
struct ValidateCase {
  const char* name;
  schemaMap schema;
  std::shared_ptr<core::ResourceConfig> config;
  Texts warnings;
  Texts errors;
};

// Unknown values are treated differently by type: "m6" passes as an unresolved map, but "u" fails
// because its written form is a text and not a list. An unknown "d" still counts as set, so a
// computed-only attribute is refused either way.
TEST(SchemaValidateTest, Table) {
  // Among the weak conversions, "0x1f" is read with its prefix as 31, 7.9 is cut to 7 and 2.5
  // becomes true. An empty text is false for a bool but an error for an int. In the count row, "x"
  // and "y" would both fail as ints, yet only the maximum is reported because the count is checked
  // before any element.
  const ValidateCase cases[] = {
      {"required missing, optional missing",
       {{"name", {.Type = TypeString, .Required = true}},
        {"note", {.Type = TypeString, .Optional = true}}},
       ConfigOf({}),
       {},
       {"\"name\": required field is not set"}},
      {"unknown keys at the top and in a nested object; timeouts allowed at both",
       {{"rule", {.Type = TypeList, .Optional = true, .Elem = ObjectOf({{"a", {.Type = TypeString, .Optional = true}}})}}},
       ConfigOf({{"bogus", 1},
                 {"timeouts", List{Map{{"create", "1m"}}}},
                 {"rule", List{Map{{"a", "x"}, {"b", "y"}, {"timeouts", "1m"}}}}}),
       {},
       {": invalid or unknown key: bogus", "rule.0: invalid or unknown key: b"}},
      {"element of a list of objects that is not an object",
       {{"rule", {.Type = TypeList, .Optional = true, .Elem = ObjectOf({{"a", {.Type = TypeString, .Optional = true}}})}}},
       ConfigOf({{"rule", List{"x"}}}),
       {},
       {"rule.0: expected object, got string"}},
      {"computed-only attribute set, also when unknown",
       {{"c", {.Type = TypeString, .Computed = true}}, {"d", {.Type = TypeString, .Computed = true}}},
       WithUnknown({{"c", "x"}}, {"d"}),
       {},
       {"\"c\": this field cannot be set", "\"d\": this field cannot be set"}},
      {"weak conversions of primitives",
       {{"b1", {.Type = TypeBool, .Optional = true}},
        {"b2", {.Type = TypeBool, .Optional = true}},
        {"b3", {.Type = TypeBool, .Optional = true}},
        {"i1", {.Type = TypeInt, .Optional = true}},
        {"i2", {.Type = TypeInt, .Optional = true}},
        {"i3", {.Type = TypeInt, .Optional = true}},
        {"f1", {.Type = TypeFloat, .Optional = true}},
        {"f2", {.Type = TypeFloat, .Optional = true}},
        {"s1", {.Type = TypeString, .Optional = true}}},
       ConfigOf({{"b1", ""},
                 {"b2", "T"},
                 {"b3", 2.5},
                 {"i1", "0x1f"},
                 {"i2", true},
                 {"i3", 7.9},
                 {"f1", "1e3"},
                 {"f2", 3},
                 {"s1", false}}),
       {},
       {}},
      {"failed weak conversions",
       {{"b", {.Type = TypeBool, .Optional = true}},
        {"i", {.Type = TypeInt, .Optional = true}},
        {"f", {.Type = TypeFloat, .Optional = true}}},
       ConfigOf({{"b", "maybe"}, {"i", ""}, {"f", "x1"}}),
       {},
       {"b: cannot parse \"maybe\" as bool: *",
        "f: cannot parse \"x1\" as float: *",
        "i: cannot parse \"\" as int: *"}},
      {"single value attributes given collections",
       {{"s", {.Type = TypeString, .Optional = true}}, {"t", {.Type = TypeString, .Optional = true}}},
       ConfigOf({{"s", List{"a"}}, {"t", Map{{"k", "v"}}}}),
       {},
       {"s must be a single value, not a list", "t must be a single value, not a map"}},
      {"list counts: one error, no element errors",
       {{"max", {.Type = TypeList, .Optional = true, .Elem = std::make_shared<const Schema>(Schema{.Type = TypeInt}), .MaxItems = 1}},
        {"min", {.Type = TypeSet, .Optional = true, .Elem = kText, .MinItems = 2}}},
       ConfigOf({{"max", List{"x", "y"}}, {"min", List{"a"}}}),
       {},
       {"max: attribute supports 1 item maximum, config has 2 declared",
        "min: attribute supports 2 item as a minimum, config has 1 declared"}},
      {"list shapes",
       {{"l", {.Type = TypeList, .Optional = true, .Elem = kText}},
        {"u", {.Type = TypeList, .Optional = true, .Elem = kText}},
        {"e", {.Type = TypeList, .Optional = true, .Elem = std::make_shared<const Schema>(Schema{.Type = TypeInt})}}},
       WithUnknown({{"l", "a"}, {"e", List{"1", "two"}}}, {"u"}),
       {},
       {"e.1: cannot parse \"two\" as int: *",
        "l: should be a list", "u: should be a list"}},
      {"deprecated with a type error, removed when set",
       {{"old", {.Type = TypeInt, .Optional = true, .Deprecated = "use new"}},
        {"gone", {.Type = TypeString, .Optional = true, .Removed = "it is gone"}},
        {"gone_unset", {.Type = TypeString, .Optional = true, .Removed = "unset"}}},
       ConfigOf({{"old", "x"}, {"gone", "y"}}),
       {"\"old\": [DEPRECATED] use new"},
       {"\"gone\": [REMOVED] it is gone",
        "old: cannot parse \"x\" as int: *"}},
      {"two attributes in conflict",
       {{"a", {.Type = TypeString, .Optional = true, .ConflictsWith = {"b"}}},
        {"b", {.Type = TypeString, .Optional = true, .ConflictsWith = {"a"}}}},
       ConfigOf({{"a", "1"}, {"b", "2"}}),
       {},
       {"\"a\": conflicts with b (\"2\")", "\"b\": conflicts with a (\"1\")"}},
      {"maps",
       {{"m1", {.Type = TypeMap, .Optional = true}},
        {"m2", {.Type = TypeMap, .Optional = true, .Elem = TypeInt}},
        {"m3", {.Type = TypeMap, .Optional = true}},
        {"m4", {.Type = TypeMap, .Optional = true}},
        {"m5", {.Type = TypeMap, .Optional = true}},
        {"m6", {.Type = TypeMap, .Optional = true}}},
       WithUnknown({{"m1", "text"}, {"m2", Map{{"k", "x"}}}, {"m3", List{Map{{"a", "1"}}, "b"}}, {"m4", 5},
                    {"m5", Map{}}},
                   {"m6"}),
       {},
       {"m1: should be a map", "m2 (k): cannot parse \"x\" as int: *",
        "m3: should be a map", "m4: should be a map"}},
  };

  // Expectations do not stop the loop, so one failing row leaves the later ones to run; the row's
  // name in the message tells them apart.
  for (const ValidateCase& c : cases) {
    ValidateResult r = c.schema.Validate(*c.config);
    EXPECT_EQ(Sorted(r.warnings), Sorted(c.warnings)) << c.name << ": " << Join(r.warnings);
    EXPECT_TRUE(Matches(ErrorTexts(r), c.errors)) << c.name << ": " << Join(ErrorTexts(r));
  }
}

// Records the calls of a validate function.
struct Calls {
  // Key and decoded value of each call, in call order.
  std::vector<std::pair<std::string, Value>> seen;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the schema's use. Functions made from the same object record into the same list.
  SchemaValidateFunc Func(Texts warn = {}) {
    return [this, warn](const Value& v, const std::string& k) {
      seen.emplace_back(k, v);
      ValidateResult r;
      r.warnings = warn;
      return r;
    };
  }
};

// Looking up a path below a single value is how validation tells a bare value from a list;
// on a valid configuration it is no fault and leaves nothing in the log.
TEST(SchemaValidateTest, ValidConfigurationLogsNothing) {
  // With PromoteSingle a bare 5 is treated as a one-element list, and its element is then looked
  // up as "ps.0", a path that leads through a number.
  schemaMap m{{"ps", {.Type = TypeList, .Optional = true, .Elem = std::make_shared<Schema>(Schema{.Type = TypeInt}),
                      .PromoteSingle = true}},
              {"rules", {.Type = TypeList, .Optional = true,
                         .Elem = std::shared_ptr<const Resource>(std::make_shared<Resource>(Resource{
                             .Schema = {{"n", {.Type = TypeInt, .Optional = true}}}}))}}};
  const Map configs[] = {
      {{"ps", 5}},
      {{"ps", "7"}},
      {{"ps", List{5, 6}}},
      {{"ps", 5}, {"rules", List{Map{{"n", 1}}}}},
  };
  for (const Map& config : configs) {
    // A fresh capture for each configuration keeps output of one from being counted against the
    // next.
    auto capture = std::make_shared<testing::LogCapture>();
    base::Log().SetOutput(capture);
    ValidateResult r = m.Validate(*ConfigOf(config));
    capture->Restore();
    // Checked along with the log, since a silent log says something only if the configuration
    // really was valid.
    EXPECT_EQ(ErrorTexts(r), Texts{}) << core::GoString(Value(config));
    EXPECT_EQ(capture->text(), "") << core::GoString(Value(config));
  }
}

// A default is used only when the key is absent, and then takes the same path as a configured
// value. The text "12" is decoded to the integer 12 before the validate function sees it. A null
// default leaves the attribute unset, so "without" still fails as required, and a failing default
// ends the checks for its attribute.
TEST(SchemaValidateTest, DefaultFuncCountsAsSet) {
  Calls calls;
  schemaMap m{
      {"with", {.Type = TypeInt,
                .Optional = true,
                .DefaultFunc = []() -> base::Result<Value> { return {Value("12"), {}}; },
                .ValidateFunc = calls.Func()}},
      {"without", {.Type = TypeInt,
                   .Required = true,
                   .DefaultFunc = []() -> base::Result<Value> { return {Value(), {}}; }}},
      {"failing", {.Type = TypeInt,
                   .Optional = true,
                   .DefaultFunc = []() -> base::Result<Value> { return {{}, base::Error::New("boom")}; }}},
  };
  ValidateResult r = m.Validate(*ConfigOf({}));
  EXPECT_EQ(ErrorTexts(r), (Texts{"\"failing\", error loading default: boom",
                                  "\"without\": required field is not set"}));
  // Asserted, because the next lines index the first entry.
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0].first, "with");
  EXPECT_EQ(calls.seen[0].second, Value(int64_t{12}));
}

TEST(SchemaValidateTest, ValidateFuncGetsDecodedValuesAndKeys) {
  // "n" and "u" share one recorder, so its count of one also shows that "u" was skipped.
  Calls prim, elem, map;
  schemaMap m{
      {"n", {.Type = TypeInt, .Optional = true, .ValidateFunc = prim.Func({"n looks odd"})}},
      {"u", {.Type = TypeString, .Optional = true, .ValidateFunc = prim.Func()}},
      {"servers",
       {.Type = TypeList,
        .Optional = true,
        .Elem = std::make_shared<const Schema>(Schema{.Type = TypeString, .ValidateFunc = elem.Func()}),
        .PromoteSingle = true}},
      {"tags", {.Type = TypeMap, .Optional = true, .ValidateFunc = map.Func()}},
  };
  // The two maps under "tags" are merged in list order: "a" is first "1" and then overwritten by
  // "3", while "b" keeps "2". The function is called once, with the merged map.
  auto c = WithUnknown({{"n", "0x10"}, {"servers", "one"}, {"tags", List{Map{{"a", "1"}, {"b", "2"}}, Map{{"a", "3"}}}}},
                       {"u"});
  ValidateResult r = m.Validate(*c);
  EXPECT_TRUE(r.errors.empty()) << Join(ErrorTexts(r));
  EXPECT_EQ(r.warnings, Texts{"n looks odd"});
  // The unknown "u" is never passed to its function.
  ASSERT_EQ(prim.seen.size(), 1u);
  EXPECT_EQ(prim.seen[0], (std::pair<std::string, Value>{"n", Value(int64_t{16})}));
  ASSERT_EQ(elem.seen.size(), 1u);
  // The promoted value is reported under its element key, although the configuration holds no
  // list.
  EXPECT_EQ(elem.seen[0], (std::pair<std::string, Value>{"servers.0", Value("one")}));
  ASSERT_EQ(map.seen.size(), 1u);
  EXPECT_EQ(map.seen[0], (std::pair<std::string, Value>{"tags", Value(Map{{"a", "3"}, {"b", "2"}})}));
}

TEST(SchemaValidateTest, TopLevelThatIsNotAnObject) {
  schemaMap m{{"a", {.Type = TypeString, .Optional = true}}};
  // Called directly with a key, because the empty key used by Validate stands for the whole
  // configuration, which is always a map. The error returns before any attribute of the schema is
  // looked at.
  ValidateResult r = m.validateObject("x", m, *ConfigOf({{"x", "text"}}));
  EXPECT_EQ(ErrorTexts(r), Texts{"x: expected object, got string"});
  r = m.validateObject("missing", m, *ConfigOf({}));
  EXPECT_EQ(ErrorTexts(r), Texts{"missing: expected object, got invalid"});
}

TEST(SchemaValidateTest, TestProviderResourceReportsEveryAttribute) {
  auto r = ThingResource();
  // The empty "rule" list counts as set, so it reaches the minimum check with 0 items; leaving the
  // key out would not. "name" is left out on purpose to trigger the required error.
  auto c = ConfigOf({{"mode", "a"},
                     {"template", "b"},
                     {"old_name", "n"},
                     {"legacy", "x"},
                     {"zones", List{"a", "b", "c", "d"}},
                     {"rule", List{}},
                     {"ports", List{Map{{"from", 1}}}},
                     {"size", -1}});
  ValidateResult res = r->Validate(*c);
  EXPECT_EQ(res.warnings, Texts{"\"old_name\": [DEPRECATED] use label instead"});
  // One error for each faulty attribute, all from a single run. The conflict appears twice because
  // each side names the other, and "ports.0.to" shows a required check inside a list element.
  EXPECT_EQ(ErrorTexts(res),
            Sorted({"\"name\": required field is not set", "\"legacy\": [REMOVED] legacy is gone",
                    "\"mode\": conflicts with template (\"b\")", "\"template\": conflicts with mode (\"a\")",
                    "zones: attribute supports 3 item maximum, config has 4 declared",
                    "rule: attribute supports 1 item as a minimum, config has 0 declared",
                    "\"ports.0.to\": required field is not set", "size must not be negative"}));
}

}  // namespace
}  // namespace schema
