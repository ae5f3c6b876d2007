/*
 * Exercises the text conversions and the map, config, diff and multi-level readers against one
 * shared schema fixture. Small builders turn literals into readers: flat text maps stand for
 * stored state, pairs of raw and evaluated maps for configuration, and tables of entries for
 * diffs. The diff and multi-level tests stack their reader on the simpler ones, so a failure in
 * the map reader tends to show up there as well. Expected set codes are computed with the
 * fixture's own hash instead of being written out.
 */
#include <gtest/gtest.h>

#include "base/strconv.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "helper/schema/field_reader_config.h"
#include "helper/schema/field_reader_diff.h"
#include "helper/schema/field_reader_map.h"
#include "helper/schema/field_reader_multi.h"
#include "helper/schema/serialize.h"
#include "helper/schema/set.h"
#include "helper/schema/test_fixtures.h"

namespace schema {
namespace {

using testing::EveryType;

// The parse error the base library gives for a bad integer text.
std::string IntErr(const char* text) { return base::ParseInt(text, 0, 32).err.Text(); }

std::shared_ptr<const schemaMap> Schemas() { return std::make_shared<const schemaMap>(EveryType()); }

// The map is taken by value and moved into shared ownership, so the reader stays valid after the
// literal that built it is gone.
std::shared_ptr<MapFieldReader> MapReaderOver(FlatMap m) {
  auto owned = std::make_shared<const FlatMap>(std::move(m));
  return std::make_shared<MapFieldReader>(std::make_shared<BasicMapReader>(owned), Schemas());
}

// The code a port object hashes to.
std::string PortCode(int64_t from, std::string protocol) {
  // The hash covers the whole object, so the fields a test leaves out must appear here with the
  // values a read gives them: "to" as 0 and "cidrs" as an empty list. Without them the codes would
  // not match those of the sets read back.
  Set s(HashResource(testing::PortResource()));
  return s.add(core::Map{{"from", from}, {"protocol", protocol}, {"to", int64_t{0}}, {"cidrs", core::List{}}}, false);
}

TEST(StringToPrimitive, Table) {
  struct Case {
    const char* text;
    bool computed;
    ValueType t;
    core::Value want;
    bool ok;
  };
  // Integer texts follow their prefix: "0x1f" is 16 + 15 = 31 and "010" is octal 8, while "08"
  // fails because 8 is no octal digit. 2147483648 is one more than a 32-bit integer holds. In the
  // computed rows a non-empty text gives null for a bool but stays as it is for a string, and an
  // empty text still gives the zero value.
  const Case kCases[] = {
      {"", false, TypeBool, false, true},       {"T", false, TypeBool, true, true},
      {"False", false, TypeBool, false, true},  {"yes", false, TypeBool, nullptr, false},
      {"1", true, TypeBool, nullptr, true},     {"", true, TypeInt, int64_t{0}, true},
      {"0x1f", false, TypeInt, int64_t{31}, true}, {"010", false, TypeInt, int64_t{8}, true},
      {"-12", false, TypeInt, int64_t{-12}, true}, {"2147483648", false, TypeInt, nullptr, false},
      {"0b1", false, TypeInt, nullptr, false},  {"1_000", false, TypeInt, nullptr, false},
      {"08", false, TypeInt, nullptr, false},   {"1.5", false, TypeFloat, 1.5, true},
      {"1E+06", false, TypeFloat, 1e6, true},   {"x", false, TypeFloat, nullptr, false},
      {"abc", true, TypeString, "abc", true},   {"", false, TypeString, "", true},
  };
  for (const auto& c : kCases) {
    auto [v, err] = stringToPrimitive(c.text, c.computed, Schema{.Type = c.t});
    EXPECT_EQ(err.ok(), c.ok) << c.text << " " << c.t.String() << ": " << err.Text();
    // The value is compared just for rows that convert; for the others the error is the whole
    // result.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text << " " << c.t.String();
    }
  }
  EXPECT_EQ(stringToPrimitive("x", false, Schema{.Type = TypeList}).err.Text(), "Unknown type: TypeList");
}

TEST(MapFieldReader, ListsAndCounts) {
  // The count decides the length, not the keys. With a count of 3, position 1 has no key and reads
  // as null, and "tags.3" lies past the end and is dropped.
  auto r = MapReaderOver({{"tags.#", "3"}, {"tags.0", "a"}, {"tags.2", "c"}, {"tags.3", "past the count"},
                          {"numbers.#", "0"}});
  auto [count, e0] = r->ReadField({"tags", "#"});
  ASSERT_TRUE(e0.ok());
  EXPECT_EQ(count.Value, core::Value(int64_t{3}));
  auto [tags, e1] = r->ReadField({"tags"});
  ASSERT_TRUE(e1.ok());
  EXPECT_TRUE(tags.Exists);
  EXPECT_EQ(tags.Value, (core::List{"a", nullptr, "c"}));
  auto [numbers, e2] = r->ReadField({"numbers"});
  EXPECT_TRUE(numbers.Exists);
  EXPECT_EQ(numbers.Value, core::List{});
  // No count key at all: the list does not exist, yet its value is still an empty list. Callers
  // have to look at Exists to tell this from the stored count of 0 above.
  auto [rules, e3] = r->ReadField({"rules"});
  EXPECT_FALSE(rules.Exists);
  EXPECT_EQ(rules.Value, core::List{});
}

TEST(MapFieldReader, Maps) {
  // The three maps cover a removed map, one whose texts convert to the element type, and one with
  // a text that does not convert.
  auto r = MapReaderOver({{"meta", ""}, {"limits.%", "2"}, {"limits.cpu", "2"}, {"limits.mem", "512"},
                          {"flags.%", "1"}, {"flags.on", "maybe"}});
  auto [meta, e0] = r->ReadField({"meta"});
  EXPECT_TRUE(meta.Exists);  // removed map: bare key, empty text
  EXPECT_EQ(meta.Value, core::Map{});
  auto [limits, e1] = r->ReadField({"limits"});
  EXPECT_EQ(limits.Value, (core::Map{{"cpu", int64_t{2}}, {"mem", int64_t{512}}}));
  auto [flags, e2] = r->ReadField({"flags"});
  EXPECT_TRUE(e2.ok());
  EXPECT_FALSE(flags.Exists);  // a value that does not convert: no map, no error
  // An absent map has a null value, unlike an absent list or set, which comes back empty.
  auto [scales, e3] = r->ReadField({"scales"});
  EXPECT_FALSE(scales.Exists);
  EXPECT_TRUE(scales.Value.IsNull());
  // An address that goes inside the map resolves to the schema of its elements, so a single entry
  // is read as a primitive and converted on its own.
  auto [entry, e4] = r->ReadField({"limits", "mem"});
  EXPECT_EQ(entry.Value, core::Value(int64_t{512}));
}

TEST(MapFieldReader, SetsAreLocatedByKeyAndRekeyedByValue) {
  std::string code = PortCode(80, "tcp");
  // Stored under an outdated code: found all the same, returned under its current code.
  auto r = MapReaderOver({{"ports.#", "1"}, {"ports.999.from", "80"}, {"ports.999.protocol", "tcp"},
                          {"ports.999.cidrs.#", "0"}});
  auto [ports, err] = r->ReadField({"ports"});
  ASSERT_TRUE(err.ok()) << err.Text();
  auto set = AsSet(ports.Value);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->listCode(), std::vector<std::string>{code});
  EXPECT_EQ(set->List()[0].AsMap().at("from"), core::Value(int64_t{80}));
}

TEST(MapFieldReader, SetReadStopsAtTheCount) {
  // The count is 1, so the walk ends after "labels.1" and "labels.2" is left out although its key
  // is present.
  auto r = MapReaderOver({{"labels.#", "1"}, {"labels.1", "a"}, {"labels.2", "b"}});
  auto set = AsSet(r->ReadField({"labels"}).value.Value);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->List(), core::List{"a"});
  // Without a count key the set does not exist, but its value is still an empty set, which is why
  // the next lines can use it without a null check.
  auto none = r->ReadField({"ports"}).value;
  EXPECT_FALSE(none.Exists);
  EXPECT_EQ(AsSet(none.Value)->Len(), 0);
}

TEST(MapFieldReader, Errors) {
  struct Case {
    FlatMap m;
    FieldAddress addr;
    std::string want;
  };
  // A list count is checked against the number of keys the map holds, so 9999999 over a single key
  // is refused, and so is the largest 32-bit integer over two. Negative counts fail for lists and
  // sets alike. The last row shows that a conversion error deep inside a set member comes back
  // with its text unchanged.
  const Case kCases[] = {
      {{{"count_of", "12x"}}, {"count_of"}, IntErr("12x")},
      {{{"labels.#", "2"}, {"labels.5.stale", "x"}}, {"labels"}, "missing field in set: labels.5.stale.5"},
      {{{"tags.#", "9999999"}}, {"tags"}, "tags: list count 9999999 out of range"},
      {{{"tags.#", "2147483647"}, {"tags.0", "a"}}, {"tags"}, "tags: list count 2147483647 out of range"},
      {{{"tags.#", "-1"}, {"tags.0", "a"}}, {"tags"}, "tags: list count -1 out of range"},
      {{{"labels.#", "-1"}, {"labels.1942707907", "a"}}, {"labels"}, "labels: set count -1 out of range"},
      {{{"ports.#", "1"}, {"ports.1.from", "x"}}, {"ports"}, IntErr("x")},
  };
  for (const auto& c : kCases) {
    auto [res, err] = MapReaderOver(c.m)->ReadField(c.addr);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(res.Exists);
  }
}

// raw is the configuration as written, with its interpolations, and config is the same after
// evaluation, where a value not known yet is UnknownValue. Tests that need both have to keep the
// two in step, position by position.
std::shared_ptr<ConfigFieldReader> ConfigReader(core::Map raw, core::Map config) {
  auto c = std::make_shared<core::ResourceConfig>();
  c->Raw = std::move(raw);
  c->Config = std::move(config);
  return std::make_shared<ConfigFieldReader>(c, Schemas());
}

TEST(ConfigFieldReader, PrimitivesDefaultsAndUnknowns) {
  // A copy of the fixture is extended with two fields: one with a fixed default, and one whose
  // default function fails.
  auto schemas = std::make_shared<schemaMap>(EveryType());
  (*schemas)["region"] = std::make_shared<Schema>(Schema{.Type = TypeString, .Optional = true, .Default = "eu"});
  (*schemas)["zone"] = std::make_shared<Schema>(Schema{.Type = TypeString, .Optional = true, .DefaultFunc = [] {
    return base::Result<core::Value>{nullptr, base::Error::New("boom")};
  }});
  auto c = std::make_shared<core::ResourceConfig>();
  c->Raw = {{"name", "${var.name}"}, {"count_of", "${var.n}"}, {"enabled", true}};
  c->Config = {{"name", core::UnknownValue}, {"count_of", core::UnknownValue}, {"enabled", true}, {"ratio", 0.25}};
  ConfigFieldReader r(c, schemas);

  auto name = r.ReadField({"name"}).value;
  EXPECT_TRUE(name.Exists);
  EXPECT_TRUE(name.Computed);
  // An unknown string keeps the text as written. An integer cannot hold "${var.n}", so the count
  // below is computed with a null value.
  EXPECT_EQ(name.Value, core::Value("${var.name}"));
  auto count = r.ReadField({"count_of"}).value;
  EXPECT_TRUE(count.Computed);
  EXPECT_TRUE(count.Value.IsNull());
  EXPECT_EQ(r.ReadField({"enabled"}).value.Value, core::Value(true));
  EXPECT_EQ(r.ReadField({"ratio"}).value.Value, core::Value(0.25));
  auto region = r.ReadField({"region"}).value;
  EXPECT_TRUE(region.Exists);
  EXPECT_EQ(region.Value, core::Value("eu"));
  // The prefix appears twice because the error is wrapped on two levels before it reaches the
  // caller.
  EXPECT_EQ(r.ReadField({"zone"}).err.Text(), "zone, error loading default: error loading default: boom");
  EXPECT_FALSE(r.ReadField({"token"}).value.Exists);
}

TEST(ConfigFieldReader, Maps) {
  // The written form differs from the evaluated one on purpose: "scales" is one interpolation here
  // and a map there, and "flags" is missing here altogether.
  core::Map written = {{"meta", core::Map{{"a", "1"}, {"b", "${x}"}}},
                       {"limits", core::List{core::Map{{"cpu", "1"}}, core::Map{{"cpu", "4"}, {"mem", "8"}}}},
                       {"scales", "${var.scales}"}};
  auto r = ConfigReader(written, {{"meta", core::Map{{"a", "1"}, {"b", core::UnknownValue}}},
                                  {"limits", written["limits"]},
                                  {"scales", core::Map{{"x", "0.5"}}},
                                  {"flags", core::Map{{"on", "true"}}}});
  auto meta = r->ReadField({"meta"}).value;
  EXPECT_TRUE(meta.Exists);
  // One unknown entry makes the whole map computed, and the known entry "a" is not returned.
  EXPECT_TRUE(meta.Computed);
  EXPECT_TRUE(meta.Value.IsNull());
  auto limits = r->ReadField({"limits"}).value;
  // The two maps in the list are merged in order: cpu is 1, then 4, and mem comes from the second.
  EXPECT_EQ(limits.Value, (core::Map{{"cpu", int64_t{4}}, {"mem", int64_t{8}}}));  // later positions win
  EXPECT_EQ(r->ReadField({"scales"}).value.Value, (core::Map{{"x", 0.5}}));         // from an interpolation
  auto flags = r->ReadField({"flags"}).value;
  EXPECT_EQ(flags.Value, (core::Map{{"on", true}}));  // only in the evaluated form
  // A number is neither a map nor a list of maps, so the read fails instead of giving an empty
  // map.
  auto bad = ConfigReader({{"meta", int64_t{5}}}, {{"meta", int64_t{5}}})->ReadField({"meta"});
  EXPECT_EQ(bad.err.Text(), "unknown type: 5");
}

TEST(ConfigFieldReader, SetsMapCodesToPositions) {
  // The evaluated and raw forms of the second port sit at the same position in their lists, and
  // differ in the protocol alone.
  core::Map p0 = {{"from", int64_t{80}}, {"protocol", "tcp"}};
  core::Map p1 = {{"from", int64_t{443}}, {"protocol", core::UnknownValue}};
  core::Map p1raw = {{"from", int64_t{443}}, {"protocol", "${var.proto}"}};
  auto r = ConfigReader({{"ports", core::List{p0, p1raw}}}, {{"ports", core::List{p0, p1}}});
  auto [ports, err] = r->ReadField({"ports"});
  ASSERT_TRUE(err.ok()) << err.Text();
  auto set = AsSet(ports.Value);
  // Asserted, not expected, because codes[1] below would be out of range with fewer members. The
  // checks also rely on the plain code coming before the one marked with '~'.
  ASSERT_EQ(set->Len(), 2);
  auto codes = set->listCode();
  EXPECT_EQ(codes[0], PortCode(80, "tcp"));
  ASSERT_EQ(codes[1][0], '~');  // the member with a computed field

  // In configuration a set is a plain list, so the code in the address has to be turned back into
  // a position. The code marked as computed must work for this as well, while a code that belongs
  // to no member finds nothing.
  auto from = r->ReadField({"ports", codes[1], "from"}).value;
  EXPECT_EQ(from.Value, core::Value(int64_t{443}));
  auto proto = r->ReadField({"ports", codes[1], "protocol"}).value;
  EXPECT_TRUE(proto.Computed);
  EXPECT_FALSE(r->ReadField({"ports", "12345", "from"}).value.Exists);
  EXPECT_EQ(r->ReadField({"ports", "#"}).value.Value, core::Value(int64_t{2}));

  // A fresh reader reading an element first builds the index map on the way.
  auto fresh = ConfigReader({{"ports", core::List{p0, p1raw}}}, {{"ports", core::List{p0, p1}}});
  EXPECT_EQ(fresh->ReadField({"ports", codes[0], "protocol"}).value.Value, core::Value("tcp"));
}

TEST(ConfigFieldReader, SetInsideAListOfObjects) {
  core::Map port = {{"from", int64_t{22}}, {"protocol", "tcp"}};
  // The set lies below a list position, so its code has to be resolved with the address
  // "rules.0.ports" in front, both when one field is read and when the whole list is.
  core::List rules = {core::Map{{"name", "ssh"}, {"ports", core::List{port}}}};
  auto r = ConfigReader({{"rules", rules}}, {{"rules", rules}});
  std::string code = PortCode(22, "tcp");
  EXPECT_EQ(r->ReadField({"rules", "0", "ports", code, "from"}).value.Value, core::Value(int64_t{22}));
  auto whole = r->ReadField({"rules"}).value;
  ASSERT_TRUE(whole.Exists);
  auto set = AsSet(whole.Value.AsList().at(0).AsMap().at("ports"));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->listCode(), std::vector<std::string>{code});
}

TEST(ConfigFieldReader, PromoteSingle) {
  auto schemas = std::make_shared<schemaMap>(schemaMap{
      {"hosts", {.Type = TypeList, .Optional = true, .Elem = testing::Elem(TypeString), .PromoteSingle = true}}});
  auto c = std::make_shared<core::ResourceConfig>();
  // A bare string stands where the schema wants a list. With PromoteSingle it reads as a list of
  // one, and position 0 gives the same string.
  c->Config = {{"hosts", "alpha"}};
  ConfigFieldReader r(c, schemas);
  EXPECT_EQ(r.ReadField({"hosts"}).value.Value, core::List{"alpha"});
  EXPECT_EQ(r.ReadField({"hosts", "0"}).value.Value, core::Value("alpha"));
  // A real list under the same schema is taken as it is and not wrapped a second time.
  c->Config = {{"hosts", core::List{"a", "b"}}};
  ConfigFieldReader lr(c, schemas);
  EXPECT_EQ(lr.ReadField({"hosts"}).value.Value, (core::List{"a", "b"}));
  EXPECT_EQ(lr.ReadField({"hosts", "0"}).value.Value, core::Value("a"));
}

// The entry fields these tests set, each with a default so that cases name only what matters.
struct AttrDiff {
  std::string Old{};
  std::string New{};
  bool NewComputed{};
  bool NewRemoved{};
  core::Value NewExtra{};
};

// Each key gets an entry of its own, filled with the five fields of AttrDiff; the other fields of
// the entry keep their defaults.
std::shared_ptr<core::InstanceDiff> DiffOf(std::map<std::string, AttrDiff> attrs) {
  auto d = std::make_shared<core::InstanceDiff>();
  for (auto& [k, v] : attrs) {
    auto a = std::make_shared<core::ResourceAttrDiff>();
    a->Old = v.Old;
    a->New = v.New;
    a->NewComputed = v.NewComputed;
    a->NewRemoved = v.NewRemoved;
    a->NewExtra = v.NewExtra;
    d->Attributes[k] = a;
  }
  return d;
}

TEST(DiffFieldReader, Primitives) {
  auto source = MapReaderOver({{"name", "old"}, {"count_of", "3"}});
  // The three entries cover a value with NewExtra, a computed one, and a removed one whose field
  // the source does not hold.
  DiffFieldReader r(DiffOf({{"name", {.Old = "old", .New = "NEW", .NewExtra = "new"}},
                            {"count_of", {.Old = "3", .NewComputed = true}},
                            {"ratio", {.NewRemoved = true}}}),
                    source, Schemas());
  auto name = r.ReadField({"name"}).value;
  EXPECT_EQ(name.Value, core::Value("new"));
  EXPECT_EQ(name.ValueProcessed, core::Value("NEW"));
  auto count = r.ReadField({"count_of"}).value;
  EXPECT_TRUE(count.Computed);
  // The computed entry hides the 3 in the source; its empty text converts to 0.
  EXPECT_EQ(count.Value, core::Value(int64_t{0}));
  auto ratio = r.ReadField({"ratio"}).value;
  // readPrimitive does not look at NewRemoved, so a removed entry still exists and reads as the
  // zero of its type.
  EXPECT_TRUE(ratio.Exists);
  EXPECT_EQ(ratio.Value, core::Value(0.0));
  EXPECT_EQ(r.ReadField({"enabled"}).value.Exists, false);
}

TEST(DiffFieldReader, MapsAndSets) {
  auto source = MapReaderOver({{"limits.%", "2"}, {"limits.cpu", "1"}, {"limits.mem", "2"},
                               {"labels.#", "1"}, {"labels.1942707907", "a"}});
  // The set loses its last member but keeps its count key, now "0", which makes the result an
  // empty set that exists. In the map, "mem" goes, "disk" comes, and "cpu" is carried over from
  // the source.
  auto removeAll = DiffOf({{"labels.#", {.Old = "1", .New = "0"}},
                           {"labels.1942707907", {.Old = "a", .NewRemoved = true}},
                           {"limits.mem", {.Old = "2", .NewRemoved = true}},
                           {"limits.disk", {.New = "9"}}});
  DiffFieldReader r(removeAll, source, Schemas());
  auto labels = r.ReadField({"labels"}).value;
  EXPECT_TRUE(labels.Exists);
  EXPECT_EQ(AsSet(labels.Value)->Len(), 0);
  EXPECT_EQ(r.ReadField({"limits"}).value.Value, (core::Map{{"cpu", int64_t{1}}, {"disk", int64_t{9}}}));

  // Without the count key the set falls back to the level below.
  DiffFieldReader below(DiffOf({{"labels.1942707907", {.Old = "a", .NewRemoved = true}}}), source, Schemas());
  EXPECT_EQ(AsSet(below.ReadField({"labels"}).value.Value)->List(), core::List{"a"});

  // A set is not merged with the source: the diff names "b" and the source holds "a", and the
  // result is "b" alone. The count of 2 in the diff is not checked against the members found.
  DiffFieldReader added(DiffOf({{"labels.#", {.Old = "1", .New = "2"}}, {"labels.1", {.New = "b"}}}), source,
                        Schemas());
  EXPECT_EQ(AsSet(added.ReadField({"labels"}).value.Value)->List(), core::List{"b"});
}

TEST(DiffFieldReader, SetsOfObjects) {
  std::string code = PortCode(80, "tcp");
  auto source = MapReaderOver({});
  // The source is empty, so the member comes from the diff alone. "from" and "protocol" locate it,
  // while the key ending in '#' is passed over in the walk and is used later, when the list inside
  // the member is read.
  DiffFieldReader r(DiffOf({{"ports.#", {.New = "1"}},
                            {"ports." + code + ".from", {.New = "80"}},
                            {"ports." + code + ".protocol", {.New = "tcp"}},
                            {"ports." + code + ".cidrs.#", {.New = "0"}}}),
                    source, Schemas());
  auto [ports, err] = r.ReadField({"ports"});
  ASSERT_TRUE(err.ok()) << err.Text();
  auto set = AsSet(ports.Value);
  EXPECT_EQ(set->listCode(), std::vector<std::string>{code});
  EXPECT_EQ(set->List()[0].AsMap().at("protocol"), core::Value("tcp"));

  // A key under the set that names no field locates nothing.
  DiffFieldReader stale(DiffOf({{"ports.7.gone", {.New = "x"}}}), source, Schemas());
  EXPECT_EQ(stale.ReadField({"ports"}).err.Text(), "missing field in set: ports.7.gone.7");
}

TEST(MultiLevelFieldReader, MergeAndExact) {
  auto state = MapReaderOver({{"name", "from-state"}, {"enabled", "true"}});
  auto config = ConfigReader({}, {{"name", "from-config"}, {"ratio", 2.5}});
  // Four levels are named but two have readers. Merging up to "set" passes over the missing ones,
  // while the exact read of "diff" below is an error.
  MultiLevelFieldReader r({"state", "config", "diff", "set"}, {{"state", state}, {"config", config}});
  EXPECT_EQ(r.ReadFieldMerge({"name"}, "set").value.Value, core::Value("from-config"));
  EXPECT_EQ(r.ReadFieldMerge({"name"}, "state").value.Value, core::Value("from-state"));
  EXPECT_EQ(r.ReadField({"enabled"}).value.Value, core::Value(true));  // not erased by config
  EXPECT_EQ(r.ReadFieldMerge({"ratio"}, "set").value.Value, core::Value(2.5));
  EXPECT_FALSE(r.ReadFieldExact({"ratio"}, "state").value.Exists);
  EXPECT_EQ(r.ReadFieldExact({"ratio"}, "diff").err.Text(), "Unknown reader level: diff");

  // The text "x" is no integer, and both kinds of read must name the level where the conversion
  // failed.
  auto broken = MapReaderOver({{"count_of", "x"}});
  MultiLevelFieldReader b({"state"}, {{"state", broken}});
  EXPECT_EQ(b.ReadField({"count_of"}).err.Text(),
            "Error reading level state: " + IntErr("x"));
  EXPECT_EQ(b.ReadFieldExact({"count_of"}, "state").err.Text(),
            "Error reading level state: " + IntErr("x"));
}

TEST(WeakToString, Table) {
  struct Case {
    core::Value v;
    const char* want;
    bool ok;
  };
  // Bools become "1" and "0", null becomes empty text, and floats are written out without an
  // exponent at either end of the range. Lists and maps have no text form and fail.
  const Case kCases[] = {{"x", "x", true},          {true, "1", true},   {false, "0", true},
                         {int64_t{-5}, "-5", true}, {1e21, "1000000000000000000000", true},
                         {0.00001, "0.00001", true}, {nullptr, "", true}, {core::List{}, "", false},
                         {core::Map{}, "", false}};
  for (const auto& c : kCases) {
    auto [s, err] = WeakToString(c.v);
    EXPECT_EQ(err.ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(s, c.want);
    }
  }
}

// A count is believed as far as the keys at the level can hold it, however long the list.
TEST(FieldReaders, LongListsReadWhole) {
  constexpr int kLong = 100001;
  // The map holds 100002 keys, the elements and the count, so the count of 100001 is within what
  // the keys can back.
  FlatMap m{{"tags.#", std::to_string(kLong)}};
  core::List want;
  for (int i = 0; i < kLong; i++) {
    m["tags." + std::to_string(i)] = "t";
    want.push_back("t");
  }
  auto state = MapReaderOver(m);
  auto [fromState, err] = state->ReadField({"tags"});
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(fromState.Value.AsList().size(), want.size());

  auto [fromConfig, cerr] = ConfigReader({{"tags", want}}, {{"tags", want}})->ReadField({"tags"});
  ASSERT_TRUE(cerr.ok()) << cerr.Text();
  EXPECT_EQ(fromConfig.Value.AsList().size(), want.size());

  // Over the stored list, a diff that grows it by one.
  auto grow = DiffOf({{"tags.#", {.Old = std::to_string(kLong), .New = std::to_string(kLong + 1)}},
                      {"tags." + std::to_string(kLong), {.New = "u"}}});
  auto [fromDiff, derr] = DiffFieldReader(grow, state, Schemas()).ReadField({"tags"});
  ASSERT_TRUE(derr.ok()) << derr.Text();
  ASSERT_EQ(fromDiff.Value.AsList().size(), want.size() + 1);
  EXPECT_EQ(fromDiff.Value.AsList().back(), core::Value("u"));

  // A count no key backs is refused before anything is read.
  auto corrupt = DiffOf({{"tags.#", {.Old = "1", .New = "2147483647"}}});
  auto [bad, berr] = DiffFieldReader(corrupt, MapReaderOver({{"tags.#", "1"}, {"tags.0", "a"}}), Schemas())
                         .ReadField({"tags"});
  EXPECT_EQ(berr.Text(), "tags: list count 2147483647 out of range");
  EXPECT_FALSE(bad.Exists);
}

}  // namespace
}  // namespace schema
