/*
 * Writes values against the EveryType() schema and compares the resulting flat map or the error
 * text; some tests also read the keys back through MapFieldReader. Each test gets a fresh writer,
 * but writes within one test pile up in the same map, so later checks depend on the earlier ones.
 */
#include "helper/schema/field_writer_map.h"

#include <gtest/gtest.h>

#include "helper/hashcode/hashcode.h"
#include "helper/schema/field_reader_map.h"
#include "helper/schema/serialize.h"
#include "helper/schema/set.h"
#include "helper/schema/test_fixtures.h"

namespace schema {
namespace {

class MapFieldWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<const schemaMap> schemas_ = std::make_shared<const schemaMap>(testing::EveryType());
  // Must stay below schemas_: members are initialised in order of declaration, and the writer
  // takes that pointer.
  MapFieldWriter w_{schemas_};

  FieldReadResult ReadBack(const FieldAddress& addr) {
    // Points at the writer's live map without owning it, which holds because the reader ends with
    // this call.
    MapFieldReader r(std::make_shared<BasicMapReader>(std::shared_ptr<const FlatMap>(std::shared_ptr<const FlatMap>(), &w_.Map())),
                     schemas_);
    auto [res, err] = r.ReadField(addr);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has
    // a result.
    EXPECT_TRUE(err.ok()) << err.Text();
    return res;
  }
};

TEST_F(MapFieldWriterTest, PrimitiveTexts) {
  struct Case {
    const char* key;
    core::Value v;
    const char* want;
  };
  // The ratio cases straddle the limits of the plain form: 100000 and 0.0001 stay plain, 1234567
  // and 0.00001 get an exponent. The integer cases take both ends of the 32-bit range and a
  // truncated float.
  const Case kCases[] = {
      {"ratio", 1000000.0, "1E+06"},      {"ratio", 0.5, "0.5"},
      {"ratio", 0.0001, "0.0001"},        {"ratio", 1234567.0, "1.234567E+06"},
      {"ratio", 0.00001, "1E-05"},        {"ratio", 100000.0, "100000"},
      {"ratio", int64_t{3}, "3"},         {"ratio", -2.5e-7, "-2.5E-07"},
      {"enabled", true, "true"},          {"enabled", false, "false"},
      {"count_of", int64_t{-42}, "-42"},  {"count_of", 7.9, "7"},
      {"count_of", int64_t{INT32_MIN}, "-2147483648"}, {"count_of", int64_t{INT32_MAX}, "2147483647"},
      {"name", "text", "text"},           {"name", nullptr, ""},
  };
  for (const auto& c : kCases) {
    // Cases for one key overwrite each other, so a failed write must stop the test before an older
    // text is compared.
    ASSERT_TRUE(w_.WriteField({c.key}, c.v).ok()) << c.key;
    EXPECT_EQ(w_.Map().at(c.key), c.want) << c.key;
  }
}

TEST_F(MapFieldWriterTest, Errors) {
  struct Case {
    FieldAddress addr;
    core::Value v;
    std::string want;
  };
  // The first three addresses point inside a list, map and set. 2147483648 is one above the 32-bit
  // maximum, and -3e9 fits in 64 bits but not in 32.
  const Case kCases[] = {
      {{"tags", "0"}, "x", "tags.0: can only set full list"},
      {{"limits", "cpu"}, int64_t{1}, "limits.cpu: can only set full map"},
      {{"ports", "12", "from"}, int64_t{1}, "ports.12.from: can only set full set"},
      {{"nope"}, "x", "Invalid address to set: []string{\"nope\"}"},
      {{"name"}, int64_t{5}, "name: expected type 'string', got unconvertible type 'int'"},
      {{"count_of"}, "5", "count_of: expected type 'int', got unconvertible type 'string'"},
      {{"enabled"}, int64_t{1}, "enabled: expected type 'bool', got unconvertible type 'int'"},
      {{"ratio"}, "0.5", "ratio: expected type 'float64', got unconvertible type 'string'"},
      {{"limits"}, "x", "limits: must be a map"},
      {{"tags"}, "x", "tags: expected type '[]interface {}', got unconvertible type 'string'"},
      {{"count_of"}, int64_t{2147483648}, "count_of: value 2147483648 out of range for a 32-bit integer"},
      {{"count_of"}, -3e9, "count_of: value -3000000000 out of range for a 32-bit integer"},
      // The flat form keeps a map's count under these two keys: an entry there would be lost.
      {{"meta"}, core::Map{{"#", "x"}}, "meta: map key \"#\" cannot be stored"},
      {{"limits"}, core::Map{{"a", int64_t{1}}, {"%", int64_t{2}}}, "limits: map key \"%\" cannot be stored"},
  };
  for (const auto& c : kCases) EXPECT_EQ(w_.WriteField(c.addr, c.v).Text(), c.want) << JoinAddress(c.addr);
  // A refused map leaves none of its entries behind.
  EXPECT_EQ(w_.Map().count("limits.a"), 0u);
  EXPECT_EQ(w_.Map().count("meta.#"), 0u);
}

TEST_F(MapFieldWriterTest, FailedListWriteClearsElementsAndKeepsTheCount) {
  // Leaves count "1", which the failed write must not change.
  ASSERT_TRUE(w_.WriteField({"numbers"}, core::List{int64_t{1}}).ok());
  auto err = w_.WriteField({"numbers"}, core::List{int64_t{5}, "six", int64_t{7}});
  EXPECT_EQ(err.Text(), "numbers.1: expected type 'int', got unconvertible type 'string'");
  // Index 2 was never written, yet it has an empty key because clearing covers the whole given
  // list.
  EXPECT_EQ(w_.Map(), (FlatMap{{"numbers.#", "1"}, {"numbers.0", ""}, {"numbers.1", ""}, {"numbers.2", ""}}));
}

TEST_F(MapFieldWriterTest, FailedObjectWriteClearsItsFields) {
  core::Map rule = {{"name", "web"}, {"weights", "not a map"}};
  auto err = w_.WriteField({"rules"}, core::List{rule});
  EXPECT_EQ(err.Text(), "rules.0.weights: must be a map");
  EXPECT_EQ(w_.Map().at("rules.0.name"), "");
  // Clearing a map writes null, which shows as the bare key with empty text.
  EXPECT_EQ(w_.Map().at("rules.0.weights"), "");
  // No list was stored before, and a failed write adds no count.
  EXPECT_EQ(w_.Map().count("rules.#"), 0u);
}

TEST_F(MapFieldWriterTest, FailedListOfObjectsWriteClearsEveryElement) {
  ASSERT_TRUE(w_.WriteField({"rules"}, core::List{core::Map{{"name", "kept"}}}).ok());
  // This element succeeds completely, including the nested key rules.0.weights.w, and must still
  // be undone when the next one fails.
  core::Map good = {{"name", "new"}, {"weights", core::Map{{"w", 1.5}}}};
  core::Map bad = {{"name", "web"}, {"weights", "not a map"}};
  auto err = w_.WriteField({"rules"}, core::List{good, bad});
  EXPECT_EQ(err.Text(), "rules.1.weights: must be a map");
  // Nothing of the new list shows: every element key it wrote is cleared, the count is the
  // earlier one.
  for (const auto& [k, v] : w_.Map()) {
    if (k != "rules.#") {
      EXPECT_EQ(v, "") << k;
    }
  }
  EXPECT_EQ(w_.Map().at("rules.#"), "1");
  auto back = ReadBack({"rules"});
  ASSERT_TRUE(back.Value.IsList());
  // Keys for index 1 exist, but the kept count "1" limits what is read.
  ASSERT_EQ(back.Value.AsList().size(), 1u);
  EXPECT_EQ(back.Value.AsList()[0].AsMap().at("name"), core::Value(""));
  // The bare weights key reads back as an empty map.
  EXPECT_EQ(back.Value.AsList()[0].AsMap().at("weights"), core::Value(core::Map{}));
}

TEST_F(MapFieldWriterTest, Maps) {
  ASSERT_TRUE(w_.WriteField({"limits"}, core::Map{{"cpu", int64_t{2}}, {"mem", 1.0}}).ok());
  EXPECT_EQ(w_.Map(), (FlatMap{{"limits.%", "2"}, {"limits.cpu", "2"}, {"limits.mem", "1"}}));
  // A later write replaces the count but leaves keys it does not mention.
  ASSERT_TRUE(w_.WriteField({"limits"}, core::Map{{"cpu", int64_t{4}}}).ok());
  EXPECT_EQ(w_.Map(), (FlatMap{{"limits.%", "1"}, {"limits.cpu", "4"}, {"limits.mem", "1"}}));
  ASSERT_TRUE(w_.WriteField({"meta"}, nullptr).ok());
  EXPECT_EQ(w_.Map().at("meta"), "");
  auto back = ReadBack({"meta"});
  EXPECT_TRUE(back.Exists);
  // The removal marker reads as a map that exists but has no entries.
  EXPECT_EQ(back.Value, core::Map{});
  ASSERT_TRUE(w_.WriteField({"meta"}, core::Map{{"a", "b"}}).ok());
  EXPECT_EQ(w_.Map().count("meta"), 0u);  // the removal marker goes with a full write
}

TEST_F(MapFieldWriterTest, SetsFromListsCollapseDuplicates) {
  ASSERT_TRUE(w_.WriteField({"labels"}, core::List{"a", "b", "a"}).ok());
  // Three items give two members, each keyed by the hash of its serialised text, such as "b;" for
  // b.
  EXPECT_EQ(w_.Map(), (FlatMap{{"labels.#", "2"},
                               {"labels.1942707907", "a"},
                               {"labels." + std::to_string(hashcode::String("b;")), "b"}}));
  ASSERT_TRUE(w_.WriteField({"labels"}, nullptr).ok());
  EXPECT_EQ(w_.Map().at("labels.#"), "0");
}

TEST_F(MapFieldWriterTest, SetsOfObjectsUseTheirCodesInKeys) {
  core::Map port = {{"from", int64_t{80}}, {"protocol", "tcp"}, {"to", int64_t{90}}};
  ASSERT_TRUE(w_.WriteField({"ports"}, core::List{port}).ok());
  // The given object has no cidrs, yet the hashed text contains an empty one: members are hashed
  // after being read back, which fills in absent fields.
  std::string code = std::to_string(hashcode::String("cidrs:();from:80;protocol:tcp;to:90;"));
  // For the same reason cidrs and id get keys here, though the object did not name them; id takes
  // no part in the code.
  EXPECT_EQ(w_.Map(), (FlatMap{{"ports.#", "1"},
                               {"ports." + code + ".cidrs.#", "0"},
                               {"ports." + code + ".from", "80"},
                               {"ports." + code + ".id", ""},
                               {"ports." + code + ".protocol", "tcp"},
                               {"ports." + code + ".to", "90"}}));
  auto back = AsSet(ReadBack({"ports"}).Value);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->listCode(), std::vector<std::string>{code});
}

TEST_F(MapFieldWriterTest, NestedSetGivenAsAListInsideAList) {
  core::Map port = {{"from", int64_t{1}}, {"protocol", "udp"}};
  core::Map rule = {{"name", "r"}, {"ports", core::List{port}}};
  ASSERT_TRUE(w_.WriteField({"rules"}, core::List{rule}).ok());
  // The absent "to" field is read back as zero, hence to:0 in the hashed text.
  std::string code = std::to_string(hashcode::String("cidrs:();from:1;protocol:udp;to:0;"));
  EXPECT_EQ(w_.Map().at("rules.#"), "1");
  EXPECT_EQ(w_.Map().at("rules.0.ports.#"), "1");
  EXPECT_EQ(w_.Map().at("rules.0.ports." + code + ".protocol"), "udp");
}

TEST_F(MapFieldWriterTest, SetMemberThatReadsBackAsNothing) {
  // An empty object writes no key, so the scratch list has nothing to read at index 0.
  EXPECT_EQ(w_.WriteField({"ports"}, core::List{core::Map{}}).Text(), "set item just set doesn't exist");
}

TEST_F(MapFieldWriterTest, WholeResourceAtTheEmptyAddress) {
  ASSERT_TRUE(w_.WriteField({}, core::Map{{"name", "n"}, {"tags", core::List{"x"}}}).ok());
  // Fields written at the empty address get their own names as keys, with no prefix.
  EXPECT_EQ(w_.Map(), (FlatMap{{"name", "n"}, {"tags.#", "1"}, {"tags.0", "x"}}));
  EXPECT_EQ(w_.WriteField({}, core::Map{{"bogus", "n"}}).Text(), "Invalid address to set: []string{\"bogus\"}");
  // A key unknown to the schema is accepted here, unlike in WriteField.
  w_.unsafeWriteField("free.form", "v");
  EXPECT_EQ(w_.Map().at("free.form"), "v");
}

}  // namespace
}  // namespace schema
