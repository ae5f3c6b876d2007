/*
 * Checks how sets key, order, combine and compare their members, and the exact text and codes that
 * the serialising hash functions produce. The set tests plug in tiny hash functions, so each
 * expected code can be worked out by hand. The serialisation tests run tables of cases through the
 * functions and compare whole strings, since a changed byte would change the member codes. The
 * last test joins the two halves by adding to sets that a schema's zero value supplies.
 */
#include "helper/schema/set.h"

#include <gtest/gtest.h>

#include "helper/hashcode/hashcode.h"
#include "helper/schema/resource.h"
#include "helper/schema/serialize.h"

namespace schema {
namespace {

// Members are their own codes: the tests choose the codes.
int Identity(const core::Value& v) { return static_cast<int>(v.IsInt() ? v.AsInt() : 0); }
// Gives the character code of the first letter, so words with the same initial collide: "apple"
// and "avocado" both give 97. Empty text and values that are not strings give 0.
int ByFirstLetter(const core::Value& v) { return v.IsString() && !v.AsString().empty() ? v.AsString()[0] : 0; }

std::vector<std::string> Codes(const Set& s) { return s.listCode(); }

TEST(Set, AddRemoveContains) {
  Set s(ByFirstLetter);
  s.Add("apple");
  s.Add("apple");
  s.Add("avocado");  // same code: the first value stays
  s.Add("banana");
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(s.List(), (core::List{"apple", "banana"}));
  EXPECT_TRUE(s.Contains("apricot"));  // by code
  // "axe" was never added, but its code is 97 too, so removing it drops "apple".
  s.Remove("axe");
  EXPECT_EQ(s.List(), (core::List{"banana"}));
  EXPECT_FALSE(s.Contains("apple"));
}

TEST(Set, ComputedCodesAreSeparateAndLast) {
  Set s(Identity);
  EXPECT_EQ(s.add(int64_t{5}, true), "~5");
  EXPECT_EQ(s.add(int64_t{7}, false), "7");
  // The member sits under "~5" while Contains and Remove look for "5", so neither finds it and the
  // length stays 2.
  EXPECT_FALSE(s.Contains(int64_t{5}));
  s.Remove(int64_t{5});
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(Codes(s), (std::vector<std::string>{"7", "~5"}));
}

TEST(Set, ListIsInByteOrderOfCodes) {
  Set s(Identity);
  // Codes compare as text, not as numbers: "10" is a prefix of "100" and so comes first, and both
  // precede "2" because '1' sorts below '2'. The "~" of the computed member sorts after the
  // digits.
  for (int64_t v : {9, 10, 100, 2}) s.Add(v);
  s.add(int64_t{1}, true);
  EXPECT_EQ(Codes(s), (std::vector<std::string>{"10", "100", "2", "9", "~1"}));
  EXPECT_EQ(s.List(), (core::List{int64_t{10}, int64_t{100}, int64_t{2}, int64_t{9}, int64_t{1}}));
}

TEST(Set, NegativeCodesAreNegated) {
  Set s([](const core::Value& v) { return static_cast<int>(v.AsInt()); });
  EXPECT_EQ(s.add(int64_t{-42}, false), "42");
  EXPECT_EQ(s.add(int64_t{INT32_MIN}, false), "-2147483648");  // negation overflows: kept
}

TEST(Set, Operations) {
  Set a(ByFirstLetter), b(Identity);
  a.Add("apple");
  a.Add("banana");
  // Swapping F changes how later adds are keyed and leaves existing members alone. Here b gets
  // letter codes 98 and 99, then goes back to Identity, under which both words would hash to 0.
  b.F = ByFirstLetter;
  b.Add("blueberry");
  b.Add("cherry");
  b.F = Identity;  // combined by code only; results use the receiver's function

  // The receiver a holds codes 97 and 98, and b holds 98 and 99. Difference leaves 97,
  // Intersection keeps a's own value for 98, and Union takes b's value for 98.
  auto d = a.Difference(b);
  EXPECT_EQ(d->List(), (core::List{"apple"}));
  auto i = a.Intersection(b);
  EXPECT_EQ(i->List(), (core::List{"banana"}));
  auto u = a.Union(b);
  EXPECT_EQ(u->List(), (core::List{"apple", "blueberry", "cherry"}));  // other's value wins
  // "date" and "dill" both hash to 100 under ByFirstLetter. With b's Identity, "date" would be
  // keyed "0" instead.
  u->Add("date");
  EXPECT_TRUE(u->Contains("dill"));  // the receiver's function
}

TEST(Set, EqualityIsByMembers) {
  // The two empty sets differ in their hash function, one having none, yet must compare equal.
  Set a(ByFirstLetter), b(ByFirstLetter), empty1, empty2(Identity);
  a.Add("apple");
  b.Add("apple");
  EXPECT_TRUE(a.Equal(SetValue(std::make_shared<Set>(b))));
  b.Add("banana");
  EXPECT_FALSE(a.EqualSet(b));
  EXPECT_TRUE(empty1.EqualSet(empty2));
  // A list with the same content is not a Set, so Equal returns false without comparing members.
  EXPECT_FALSE(a.Equal(core::Value(core::List{"apple"})));
  // Inside values, sets compare through core::Value equality.
  EXPECT_EQ(SetValue(std::make_shared<Set>()), TypeSet.Zero());
}

TEST(Set, GoStringAndClone) {
  Set s(ByFirstLetter);
  s.Add("apple");
  // The key shown is the member's code: 97 for the 'a' of "apple".
  EXPECT_EQ(s.GoString(), "*Set(map[string]interface {}{\"97\":\"apple\"})");
  auto c = std::dynamic_pointer_cast<Set>(s.Clone());
  // The clone has its own member map, so this add must not reach s.
  c->Add("banana");
  EXPECT_EQ(s.Len(), 1);
  EXPECT_EQ(c->Len(), 2);
}

// Unlike "id", which is only Computed, the other fields are Required or Optional and so appear in
// the hashed text. The flag adds an optional list, which lets the tests compare the text with and
// without a nested collection.
std::shared_ptr<const Resource> PortResource(bool withCidrs) {
  auto r = std::make_shared<Resource>(Resource{.Schema = {
      {"from", {.Type = TypeInt, .Required = true}},
      {"protocol", {.Type = TypeString, .Required = true}},
      {"to", {.Type = TypeInt, .Required = true}},
      {"id", {.Type = TypeString, .Computed = true}},
  }});
  if (withCidrs)
    r->Schema["cidrs"] = std::make_shared<Schema>(Schema{
        .Type = TypeList, .Optional = true, .Elem = std::make_shared<Schema>(Schema{.Type = TypeString})});
  return r;
}

// Each case checks the text first and then the code of the same value, so a failure shows whether
// the serialisation or the hashing moved. The ports also carry an "id" that must not appear in the
// text, and "cidrs" comes first because fields are written in name order.
TEST(Serialize, WorkedSerialisations) {
  auto textElem = std::make_shared<const Schema>(Schema{.Type = TypeString});
  core::Map port = {{"from", int64_t{80}}, {"protocol", "tcp"}, {"to", int64_t{90}}, {"id", "anything"}};
  core::Map portWithCidrs = port;
  portWithCidrs["cidrs"] = core::List{"x", "y"};
  struct Case {
    const char* name;
    std::function<void(std::string&)> serialise;
    SchemaSetFunc hash;
    core::Value value;
    std::string text;
    int code;
  };
  const Case kCases[] = {
      {"text", [&](std::string& b) { SerializeValueForHash(b, "a", *textElem); }, HashSchema(textElem), "a", "a;",
       1942707907},
      {"resource", [&](std::string& b) { SerializeResourceForHash(b, port, *PortResource(false)); },
       HashResource(PortResource(false)), port, "from:80;protocol:tcp;to:90;", 898931403},
      {"resource with a list",
       [&](std::string& b) { SerializeResourceForHash(b, portWithCidrs, *PortResource(true)); },
       HashResource(PortResource(true)), portWithCidrs, "cidrs:(x;y;);from:80;protocol:tcp;to:90;", 890492736},
  };
  for (const auto& c : kCases) {
    std::string buf;
    c.serialise(buf);
    EXPECT_EQ(buf, c.text) << c.name;
    EXPECT_EQ(c.hash(c.value), c.code) << c.name;
  }
}

TEST(Serialize, ComputedFieldsNeverChangeTheCode) {
  auto hash = HashResource(PortResource(false));
  core::Map a = {{"from", int64_t{80}}, {"protocol", "tcp"}, {"to", int64_t{90}}};
  core::Map b = a;
  b["id"] = "sg-123";
  EXPECT_EQ(hash(a), hash(b));
  // Changing a required field alters the text from "from:80;" to "from:81;", which shows that the
  // equality above does not come from a hash that ignores its input.
  b["from"] = int64_t{81};
  EXPECT_NE(hash(a), hash(b));
}

TEST(Serialize, ValueForms) {
  auto listOfRes = std::make_shared<Schema>(Schema{.Type = TypeList, .Elem = PortResource(false)});
  core::Map port = {{"from", int64_t{1}}, {"protocol", "udp"}, {"to", int64_t{2}}};
  auto setOfText = std::make_shared<Schema>(Schema{.Type = TypeSet, .Elem = std::make_shared<Schema>(Schema{.Type = TypeString})});
  auto setValue = SetValue(Set::New(setOfText->SetFunc(), {"b", "a"}));
  // Codes of "a;" and "b;" decide the order.
  const auto codeA = std::to_string(hashcode::String("a;")), codeB = std::to_string(hashcode::String("b;"));
  // The codes are compared as strings because the set orders its members that way; comparing them
  // as integers could predict the wrong order.
  const std::string setText = codeA < codeB ? "{a;b;};" : "{b;a;};";
  struct Case {
    const char* name;
    Schema s;
    core::Value v;
    std::string want;
  };
  const Case kCases[] = {
      {"null", {.Type = TypeString}, nullptr, ";"},
      {"true", {.Type = TypeBool}, true, "1;"},
      {"false", {.Type = TypeBool}, false, "0;"},
      {"negative int", {.Type = TypeInt}, int64_t{-7}, "-7;"},
      {"big float", {.Type = TypeFloat}, 1000000.0, "1e+06;"},
      {"plain float", {.Type = TypeFloat}, 0.5, "0.5;"},
      {"small float", {.Type = TypeFloat}, 0.00001, "1e-05;"},
      {"map in key order, nulls skipped", {.Type = TypeMap},
       core::Map{{"b", int64_t{2}}, {"a", "x"}, {"c", nullptr}, {"d", 1.5}}, "[a:x;b:2;d:1.5;];"},
      {"map of bools", {.Type = TypeMap, .Elem = TypeBool}, core::Map{{"on", true}, {"off", false}}, "[off:0;on:1;];"},
      {"list of resources", *listOfRes, core::List{port}, "(<from:1;protocol:udp;to:2;>;);"},
      {"set in code order", *setOfText, setValue, setText},
      // A provider may hand a set over as a plain list: it hashes as the set it stands for.
      {"set given as a list", *setOfText, core::List{"b", "a", "b"}, setText},
      {"set of resources given as a list",
       {.Type = TypeSet, .Elem = PortResource(false)}, core::List{port}, "{<from:1;protocol:udp;to:2;>;};"},
  };
  for (const auto& c : kCases) {
    std::string buf;
    SerializeValueForHash(buf, c.v, c.s);
    EXPECT_EQ(buf, c.want) << c.name;
  }
  // A null resource leaves the buffer empty, whereas a null value in the table above still writes
  // ";".
  std::string buf;
  SerializeResourceForHash(buf, nullptr, *PortResource(false));
  EXPECT_EQ(buf, "");
}

// A set taken from the schema must be ready for adds without further setup. The first expected
// code is that of the text "a;", as in the worked serialisations; the second shows that a declared
// Set function replaces the default, so 12 is keyed "12".
TEST(Schema, ZeroValueOfASetCarriesTheHashFunction) {
  Schema s{.Type = TypeSet, .Elem = std::make_shared<Schema>(Schema{.Type = TypeString})};
  auto set = AsSet(s.ZeroValue());
  ASSERT_NE(set, nullptr);
  set->Add("a");
  EXPECT_EQ(set->listCode(), (std::vector<std::string>{"1942707907"}));
  Schema custom{.Type = TypeSet, .Elem = std::make_shared<Schema>(Schema{.Type = TypeInt}), .Set = Identity};
  auto cs = AsSet(custom.ZeroValue());
  cs->Add(int64_t{12});
  EXPECT_EQ(cs->listCode(), (std::vector<std::string>{"12"}));
  EXPECT_EQ(Schema{.Type = TypeInt}.ZeroValue(), core::Value(int64_t{0}));
}

}  // namespace
}  // namespace schema
