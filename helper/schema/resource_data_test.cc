/*
 * Exercises ResourceData from outside: views are built over hand-made state, configuration and
 * diff records, read or written by key, and the answers, or the record State() builds, are
 * compared with exact values. Several tests give one field a different value per level, so that
 * the answer shows which level supplied it; a null pointer means the level is absent. State()
 * gives nothing without an ID, so tests that inspect its result take one from the stored state or
 * call SetId first. The threaded tests at the end share schemas and state between separate views,
 * and one MapFieldWriter between threads.
 */
#include "helper/schema/resource_data.h"

#include <gtest/gtest.h>

#include <thread>

#include "helper/hashcode/hashcode.h"
#include "helper/schema/set.h"
#include "helper/schema/test_fixtures.h"

namespace schema {
namespace {

using testing::EveryType;
using testing::StateWith;

// Only New is filled in; Old and the flags keep their defaults, so a test using this diff depends
// on the planned value alone.
std::shared_ptr<core::InstanceDiff> DiffWith(std::map<std::string, std::string> news) {
  auto d = std::make_shared<core::InstanceDiff>();
  for (auto& [k, v] : news) {
    auto a = std::make_shared<core::ResourceAttrDiff>();
    a->New = v;
    d->Attributes[k] = a;
  }
  return d;
}

TEST(ResourceData, GetOkTreatsZeroValuesAsUnset) {
  ResourceData d(EveryType(),
                 StateWith({{"name", ""}, {"count_of", "0"}, {"enabled", "false"}, {"ratio", "2.5"},
                            {"tags.#", "0"}, {"labels.#", "0"}, {"meta", ""}}),
                 nullptr, nullptr);
  // "limits" is absent from the state while the other keys hold a stored zero or empty value;
  // GetOk must answer false for both cases and still return the same value as Get.
  for (const char* key : {"name", "count_of", "enabled", "tags", "labels", "meta", "limits"}) {
    auto [v, ok] = d.GetOk(key);
    EXPECT_FALSE(ok) << key;
    EXPECT_EQ(v, d.Get(key)) << key;
  }
  EXPECT_EQ(d.Get("count_of"), core::Value(int64_t{0}));
  EXPECT_EQ(d.GetOk("ratio"), std::make_pair(core::Value(2.5), true));
  // An address that matches no schema has no type to take a zero value from, so the answer is a
  // null value.
  EXPECT_EQ(d.Get("nothing.here"), core::Value());
}

TEST(ResourceData, LevelsAndChanges) {
  auto state = StateWith({{"name", "old"}, {"count_of", "1"}});
  auto diff = DiffWith({{"name", "new"}});
  ResourceData d(EveryType(), state, nullptr, diff);
  EXPECT_EQ(d.Get("name"), core::Value("new"));
  auto [o, n] = d.GetChange("name");
  EXPECT_EQ(o, core::Value("old"));
  EXPECT_EQ(n, core::Value("new"));
  EXPECT_TRUE(d.HasChange("name"));
  // The diff says nothing about count_of, so the new side falls through to the state's 1 and
  // equals the old side.
  EXPECT_FALSE(d.HasChange("count_of"));
  ASSERT_TRUE(d.Set("name", "set").ok());
  EXPECT_EQ(d.Get("name"), core::Value("set"));
  EXPECT_EQ(d.GetChange("name").second, core::Value("new"));  // the set level is above diff
  EXPECT_FALSE(d.HasChange("labels"));  // two empty sets are equal
}

TEST(ResourceData, TheEmptyKeyIsTheWholeResource) {
  auto config = std::make_shared<core::ResourceConfig>();
  config->Config = {{"name", "cfg"}};
  ResourceData d(EveryType(), StateWith({{"count_of", "4"}}), config, nullptr);
  auto all = d.Get("");
  ASSERT_TRUE(all.IsMap());
  EXPECT_EQ(all.AsMap().at("name"), core::Value("cfg"));
  // Levels merge by address: the whole object comes from the highest level holding any of
  // its fields, not field by field.
  EXPECT_EQ(all.AsMap().at("count_of"), core::Value(int64_t{0}));
  // Read by its own address, the field is missing from the configuration and the search goes on
  // down to the state, which has 4.
  EXPECT_EQ(d.Get("count_of"), core::Value(int64_t{4}));
  EXPECT_EQ(all.AsMap().at("tags"), core::List{});
  // Writing a map to the empty key stores its entries as the top-level fields, which then outrank
  // the configuration's "cfg".
  ASSERT_TRUE(d.Set("", core::Map{{"name", "whole"}}).ok());
  EXPECT_EQ(d.Get("name"), core::Value("whole"));
}

TEST(ResourceData, SetErrors) {
  ResourceData d(EveryType(), nullptr, nullptr, nullptr);
  // A list is written as a whole, so an address of a single element is refused.
  EXPECT_EQ(d.Set("tags.0", "x").Text(), "tags.0: can only set full list");
  EXPECT_EQ(d.Set("bogus", "x").Text(), "Invalid address to set: []string{\"bogus\"}");
  EXPECT_EQ(d.Set("name", int64_t{5}).Text(), "name: expected type 'string', got unconvertible type 'int'");
}

TEST(ResourceData, StateTextsAndKeys) {
  ResourceData d(EveryType(), nullptr, nullptr, nullptr);
  d.SetId("i-9");
  ASSERT_TRUE(d.Set("ratio", 1000000.0).ok());
  ASSERT_TRUE(d.Set("enabled", true).ok());
  ASSERT_TRUE(d.Set("meta", nullptr).ok());
  // Equal members of a set collapse into one, which is why labels.# is 1 below.
  ASSERT_TRUE(d.Set("labels", core::List{"a", "a"}).ok());
  ASSERT_TRUE(d.Set("ports", core::List{core::Map{{"from", int64_t{80}}, {"protocol", "tcp"}}}).ok());
  auto s = d.State();
  ASSERT_NE(s, nullptr);
  // A set member's key is the hash of its fields written out in name order, with unset ones at
  // their zero value: cidrs as () and to as 0. The id field is not part of the hashed text,
  // although it is stored under the member.
  std::string port = std::to_string(hashcode::String("cidrs:();from:80;protocol:tcp;to:0;"));
  FlatMap want = {
      {"id", "i-9"},
      {"ratio", "1E+06"},
      {"enabled", "true"},
      {"labels.#", "1"},
      {"labels.1942707907", "a"},
      // The removed map reads back as an existing empty map: no bare key, a zero count.
      {"meta.%", "0"},
      {"ports.#", "1"},
      {"ports." + port + ".cidrs.#", "0"},
      {"ports." + port + ".from", "80"},
      {"ports." + port + ".id", ""},
      {"ports." + port + ".protocol", "tcp"},
      {"ports." + port + ".to", "0"},
  };
  // Comparing the whole map also proves that fields never set, such as name and tags, leave no key
  // behind.
  EXPECT_EQ(s->Attributes, want);
  EXPECT_FALSE(s->Tainted);
  // State() does not consume anything: a second call gives the same.
  EXPECT_EQ(d.State()->Attributes, want);
}

TEST(ResourceData, StateWithoutIdIsNone) {
  ResourceData d(EveryType(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(d.Set("name", "x").ok());
  EXPECT_EQ(d.State(), nullptr);
  auto gone = StateWith({{"name", "x"}});
  ResourceData cleared(EveryType(), gone, nullptr, nullptr);
  // An ID set to empty overrides the stored one, so the object counts as gone.
  cleared.SetId("");
  EXPECT_EQ(cleared.State(), nullptr);
}

TEST(ResourceData, StateKeepsPriorValuesInPartialMode) {
  auto state = StateWith({{"name", "old"}, {"count_of", "1"}});
  state->Tainted = true;
  ResourceData d(EveryType(), state, nullptr, DiffWith({{"name", "planned"}, {"count_of", "2"}}));
  d.Partial(true);
  ASSERT_TRUE(d.Set("count_of", int64_t{3}).ok());
  // In partial mode only the named keys move on. name takes "planned" from the diff, while
  // count_of, not named, stays at the stored 1 despite the planned 2 and the written 3.
  d.SetPartial("name");
  auto s = d.State();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Attributes.at("name"), "planned");
  EXPECT_EQ(s->Attributes.at("count_of"), "1");
  EXPECT_TRUE(s->Tainted);
  d.Partial(false);
  EXPECT_EQ(d.State()->Attributes.at("count_of"), "3");
  d.Partial(true);  // entries were dropped with partial mode
  EXPECT_EQ(d.State()->Attributes.at("name"), "old");
}

TEST(ResourceData, DynamicAttributesAndEphemeral) {
  schemaMap m = EveryType();
  // The presence of this key in the schema map is what lets raw attributes outside the schema
  // reach the new state; the plain view below lacks it and drops extra.key.
  m["__has_dynamic_attributes"] = std::make_shared<Schema>(Schema{.Type = TypeString, .Optional = true});
  auto capture = std::make_shared<testing::LogCapture>();
  base::Log().SetOutput(capture);
  ResourceData d(m, nullptr, nullptr, nullptr);
  d.SetId("x");
  d.UnsafeSetFieldRaw("extra.key", "v");
  d.UnsafeSetFieldRaw("name", "raw");
  // A typed write to a declared field wins over the raw text stored under the same key.
  ASSERT_TRUE(d.Set("name", "typed").ok());
  d.SetConnInfo({{"host", "h"}});
  d.SetType("logentries_log");
  d.SetMeta({{"schema_version", "1"}});
  auto s = d.State();
  capture->Restore();
  EXPECT_NE(capture->text().find("[INFO] Resource x has dynamic attributes\n"), std::string::npos) << capture->text();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Attributes.at("extra.key"), "v");
  EXPECT_EQ(s->Attributes.at("name"), "typed");
  EXPECT_EQ(s->Ephemeral.ConnInfo, (std::map<std::string, std::string>{{"host", "h"}}));
  EXPECT_EQ(s->Ephemeral.Type, "logentries_log");
  EXPECT_EQ(s->Meta, (core::Map{{"schema_version", "1"}}));
  EXPECT_EQ(d.ConnInfo().at("host"), "h");

  ResourceData plain(EveryType(), nullptr, nullptr, nullptr);
  plain.SetId("x");
  plain.UnsafeSetFieldRaw("extra.key", "v");
  EXPECT_EQ(plain.State()->Attributes.count("extra.key"), 0u);
}

TEST(ResourceData, IdComesFromStateUntilSet) {
  ResourceData d(EveryType(), StateWith({}, "abc"), nullptr, nullptr);
  EXPECT_EQ(d.Id(), "abc");
  d.SetId("def");
  EXPECT_EQ(d.Id(), "def");
  ResourceData none(EveryType(), nullptr, nullptr, nullptr);
  EXPECT_EQ(none.Id(), "");
  EXPECT_TRUE(none.ConnInfo().empty());
  EXPECT_FALSE(none.IsNewResource());
  none.MarkNewResource();
  EXPECT_TRUE(none.IsNewResource());
}

TEST(ResourceData, Timeouts) {
  using std::chrono::minutes;
  ResourceData d(EveryType(), nullptr, nullptr, nullptr);
  EXPECT_EQ(d.Timeout("create"), minutes(20));
  auto t = std::make_shared<ResourceTimeout>();
  t->Create = minutes(3);
  d.SetTimeouts(t);
  EXPECT_EQ(d.Timeout("CREATE"), minutes(3));
  EXPECT_EQ(d.Timeout("update"), minutes(20));
  // The view holds the same ResourceTimeout object, so a change made after SetTimeouts is seen.
  // Default now serves update, while create keeps its own 3 minutes.
  t->Default = minutes(7);
  EXPECT_EQ(d.Timeout("Update"), minutes(7));
  EXPECT_EQ(d.Timeout("bogus"), minutes(7));
  d.SetId("x");
  auto s = d.State();
  ASSERT_NE(s, nullptr);
  const core::Map& meta = s->Meta.at(std::string(kTimeoutKey)).AsMap();
  // Timeouts are stored as nanoseconds: 3 minutes is 180 s, or 180000000000. delete was never set,
  // so it is stored with the 7-minute default, 420000000000.
  EXPECT_EQ(meta.at("create"), core::Value(int64_t{180000000000}));
  EXPECT_EQ(meta.at("delete"), core::Value(int64_t{420000000000}));
}

TEST(ResourceData, ReadErrorsAreKeptNotThrown) {
  ResourceData d(EveryType(), StateWith({{"count_of", "twelve"}, {"name", "ok"}}), nullptr, nullptr);
  // Building the view reads nothing, so the unparsable "twelve" goes unnoticed until count_of is
  // read.
  EXPECT_TRUE(d.ReadError().ok());
  EXPECT_EQ(d.Get("name"), core::Value("ok"));
  auto [v, ok] = d.GetOk("count_of");
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, core::Value(int64_t{0}));
  std::string first = d.ReadError().Text();
  EXPECT_EQ(first.rfind("Error reading level state: ", 0), 0u) << first;
  d.Get("count_of");
  EXPECT_EQ(d.ReadError().Text(), first);
  // The bad attribute is left out of the new state; the error tells the caller why.
  auto s = d.State();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Attributes.count("count_of"), 0u);
  EXPECT_EQ(s->Attributes.at("name"), "ok");
}

TEST(ResourceData, DiffChangeReadsConfigurationAlone) {
  auto config = std::make_shared<core::ResourceConfig>();
  // Config carries the marker for a value not yet known, and Raw the expression it comes from;
  // diffChange reports such a field as Computed.
  config->Config = {{"name", "cfg"}, {"count_of", core::UnknownValue}};
  config->Raw = {{"name", "cfg"}, {"count_of", "${x}"}};
  ResourceData d(EveryType(), StateWith({{"name", "st"}, {"ratio", "1.5"}}), config, nullptr);
  auto name = d.diffChange("name");
  EXPECT_EQ(name.Old, core::Value("st"));
  EXPECT_EQ(name.New, core::Value("cfg"));
  EXPECT_TRUE(name.Changed);
  auto ratio = d.diffChange("ratio");
  EXPECT_EQ(ratio.Old, core::Value(1.5));
  EXPECT_TRUE(ratio.New.IsNull());  // not merged with state
  auto count = d.diffChange("count_of");
  EXPECT_TRUE(count.Computed);
  d.DropStateAndReinit();
  EXPECT_TRUE(d.diffChange("name").Old.IsNull());
  EXPECT_EQ(d.PriorState(), nullptr);
}

}  // namespace
}  // namespace schema

namespace schema {
namespace {

// Declarations and stored records are shared by concurrent operations; each operation has
// its own view. Nothing inside the framework may be shared and written behind their backs.
TEST(ResourceData, ConcurrentOperationsShareOnlyDeclarations) {
  // Passing a shared pointer selects the constructor that does not copy the map, so all threads
  // really read the same schemas and the same state record.
  auto schemas = std::make_shared<const schemaMap>(EveryType());
  auto state = StateWith({{"ports.#", "1"}, {"ports.5.from", "80"}, {"ports.5.protocol", "tcp"},
                          {"limits.%", "1"}, {"limits.cpu", "2"}, {"tags.#", "1"}, {"tags.0", "a"}});
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<FlatMap> results(4);
  for (size_t t = 0; t < results.size(); t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        ResourceData d(schemas, state, nullptr, nullptr);
        d.Get("ports");
        d.GetOk("limits");
        // An Error converts to true when it holds a failure. Leaving early on the first round
        // keeps the slot empty, which the comparison after the joins reveals; if all slots were
        // empty, the final at() would throw.
        if (d.Set("labels", core::List{"x", "y"})) return;
        results[t] = d.State()->Attributes;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0].at("labels.#"), "2");
}

TEST(MapFieldWriter, ConcurrentWritesAreSerialised) {
  MapFieldWriter w(std::make_shared<const schemaMap>(EveryType()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        (void)w.WriteField({"name"}, "n" + std::to_string(t));
        w.unsafeWriteField("raw." + std::to_string(t), std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Five keys: name, shared by the four threads, and raw.0 to raw.3. Which thread wrote name last
  // depends on scheduling, so its value is not checked; raw.3 has a single writer and must end at
  // 99.
  EXPECT_EQ(w.Map().size(), 5u);
  EXPECT_EQ(w.Map().at("raw.3"), "99");
}

}  // namespace
}  // namespace schema
