/*
 * Checks address resolution, key splitting and joining, and the names of read levels against fixed
 * tables. Resolution results are reduced to type names so that a whole path can be compared at
 * once, and the schemas come from the shared EveryType fixture. A separate test looks at the
 * resolved schema object itself, which the type names cannot show.
 */
#include "helper/schema/field_addr.h"

#include <gtest/gtest.h>

#include "helper/schema/test_fixtures.h"

namespace schema {
namespace {

// The types along the resolution, as names.
std::vector<std::string> Types(const std::vector<SchemaPtr>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s->Type.String());
  return out;
}

TEST(AddrToSchema, Examples) {
  schemaMap m = testing::EveryType();
  // The added list has no Elem, which exercises the branch that accepts only a count or one
  // decimal index.
  m["untyped"] = std::make_shared<Schema>(Schema{.Type = TypeList, .Optional = true});
  struct Case {
    FieldAddress addr;
    std::vector<std::string> want;
  };
  // An empty want means the address does not resolve. Otherwise want has one name per address
  // part, except for the empty address, which reports the root object.
  const Case kCases[] = {
      {{}, {"typeObject"}},
      {{"name"}, {"TypeString"}},
      {{"name", "x"}, {}},
      {{"missing"}, {}},
      {{"limits"}, {"TypeMap"}},
      {{"limits", "cpu"}, {"TypeMap", "TypeInt"}},
      {{"limits", "%"}, {"TypeMap", "TypeInt"}},
      {{"meta", "k"}, {"TypeMap", "TypeString"}},
      {{"ports", "#"}, {"TypeSet", "TypeInt"}},
      {{"ports", "3"}, {"TypeSet", "typeObject"}},
      {{"ports", "3", "from"}, {"TypeSet", "typeObject", "TypeInt"}},
      {{"ports", "~3", "cidrs", "1"}, {"TypeSet", "typeObject", "TypeList", "TypeString"}},
      {{"ports", "3", "nope"}, {}},
      {{"tags", "0"}, {"TypeList", "TypeString"}},
      {{"tags", "#"}, {"TypeList", "TypeInt"}},
      {{"rules", "0", "ports", "12", "to"}, {"TypeList", "typeObject", "TypeSet", "typeObject", "TypeInt"}},
      {{"untyped"}, {"TypeList"}},
      {{"untyped", "#"}, {"TypeList", "TypeInt"}},
      {{"untyped", "2"}, {"TypeList", "TypeString"}},
      {{"untyped", "x"}, {}},
      {{"untyped", "2", "x"}, {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(Types(addrToSchema(c.addr, m)), c.want) << JoinAddress(c.addr);
}

TEST(AddrToSchema, FindsTheDeclaredSchema) {
  schemaMap m = testing::EveryType();
  auto l = addrToSchema({"ports", "1", "protocol"}, m);
  // The three entries are the set, the object made for its member, and the declared protocol
  // field. The assertion stops the test here on a wrong size, so back() is not called on an empty
  // vector.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(l.back()->Required);
}

TEST(FieldAddress, KeysAndSources) {
  EXPECT_EQ(SplitKey(""), FieldAddress{});
  // Two dots in a row enclose an empty part, which must survive the split.
  EXPECT_EQ(SplitKey("a.b..c"), (FieldAddress{"a", "b", "", "c"}));
  EXPECT_EQ(JoinAddress({"ports", "1234", "from"}), "ports.1234.from");
  EXPECT_EQ(AddressGoString({"a", "b"}), "[]string{\"a\", \"b\"}");
  struct Case {
    getSource s;
    const char* want;
  };
  // The last case combines two level bits, 16 and 2, and so reaches the numeric fallback.
  const Case kCases[] = {{getSourceState, "getSourceState"}, {getSourceConfig, "getSourceConfig"},
                         {getSourceDiff, "getSourceDiff"},   {getSourceSet, "getSourceSet"},
                         {getSourceExact, "getSourceExact"}, {getSourceLevelMask, "getSourceLevelMask"},
                         {getSource(18), "getSource(18)"}};
  for (const auto& c : kCases) EXPECT_EQ(getSourceString(c.s), c.want);
}

}  // namespace
}  // namespace schema
