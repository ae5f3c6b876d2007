/*
 * Pins the byte form of encoded records and the decode rules by comparing against hand-written
 * hex. Inner and Sample list their fields through Codec specialisations; MustEncode turns a Sample
 * into bytes, and the tests compare those bytes or decode literals into objects. Encode hands back
 * a value with an error, while Decode fills the object passed in and returns just the error, which
 * tests true on failure. The tests share no objects, so they do not depend on order.
 */
#include "rpc/codec.h"

#include <gtest/gtest.h>

#include "rpc/test_util.h"

// A record held by value inside another.
struct Inner {
  std::string Type;
};

// A record using every kind of field the codec offers.
struct Sample {
  std::string Name;
  // The three integer widths differ so that the range cases below can step over each limit
  // separately.
  int32_t Count = 0;
  uint32_t Id = 0;
  uint8_t Small = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  core::Value Extra;
  // A null pointer is left out of the map, while a pointer to an all-zero Sample is sent as an
  // empty map, so the two stay distinct.
  std::shared_ptr<Sample> Child;
  std::vector<std::shared_ptr<Sample>> Kids;
  ::Inner Inner;
};

template <>
struct rpc::Codec<Inner> : rpc::Record<Inner> {
  static void Fields(rpc::Fields<Inner>& f) { f("Type", &Inner::Type); }
};

template <>
struct rpc::Codec<Sample> : rpc::Record<Sample> {
  // The strings are the wire keys and must match the hex below exactly; changing one changes the
  // bytes even if the member keeps its name.
  static void Fields(rpc::Fields<Sample>& f) {
    f("Name", &Sample::Name);
    f("Count", &Sample::Count);
    f("Id", &Sample::Id);
    f("Small", &Sample::Small);
    f("On", &Sample::On);
    f("Ratio", &Sample::Ratio);
    f("Tags", &Sample::Tags);
    f("Labels", &Sample::Labels);
    f("Extra", &Sample::Extra);
    f("Child", &Sample::Child);
    f("Kids", &Sample::Kids);
    f("Inner", &Sample::Inner);
  }
};

namespace rpc {
namespace {

using testing::Hex;
using testing::Unhex;

// Uses EXPECT because a fatal ASSERT needs a function returning void; after a failed encode the
// test goes on with whatever bytes came back.
std::string MustEncode(const Sample& s) {
  auto [bytes, err] = Encode(s);
  EXPECT_FALSE(err) << err.Text();
  return bytes;
}

TEST(RecordCodec, ZeroValuesAreNotSent) {
  Sample s;
  s.Tags = {};             // an empty list is absent on the wire
  s.Labels = {};           // so is an empty map
  s.Inner.Type = "";       // a by-value record with all fields zero
  s.Extra = core::Value();  // a null value of any type
  EXPECT_EQ(Hex(MustEncode(s)), "a0");

  Sample back;
  // Decode writes over the target without resetting it first. The byte a0 is a map of zero pairs,
  // so this tag survives; a caller that wants only what was sent must pass a fresh object.
  back.Tags = {"stale"};
  ASSERT_FALSE(Decode(Unhex("a0"), back));
  EXPECT_EQ(back.Tags, std::vector<std::string>{"stale"}) << "missing keys leave fields alone";
  Sample fresh;
  ASSERT_FALSE(Decode(Unhex("a0"), fresh));
  EXPECT_TRUE(fresh.Tags.empty());
  EXPECT_TRUE(fresh.Extra.IsNull());
  EXPECT_EQ(fresh.Child, nullptr);
}

TEST(RecordCodec, KeysSortedBytewiseAndValuesKeepTheirKind) {
  // Name, with four letters, lands between Inner and Ratio, with five each, so the order follows
  // the letters and not the length of the key.
  Sample s;
  s.Name = "n";
  // CBOR stores a negative n as -1 - n, so -2 carries the argument 1 and becomes the single byte
  // 21.
  s.Count = -2;
  s.Ratio = 1.0;
  s.Extra = core::Value(core::Map{{"f", 1.0}, {"i", 1}});
  s.Inner.Type = "t";
  // Count, Extra, Inner, Name, Ratio: the byte order of the names, not the order listed.
  EXPECT_EQ(Hex(MustEncode(s)),
            "a5"
            "65436f756e74" "21"
            "654578747261" "a26166fb3ff0000000000000616901"
            "65496e6e6572" "a1645479706561" "74"
            "644e616d65" "616e"
            "65526174696f" "fb3ff0000000000000");
  Sample back;
  ASSERT_FALSE(Decode(MustEncode(s), back));
  EXPECT_EQ(back.Extra.AsMap().at("f"), core::Value(1.0));
  EXPECT_EQ(back.Extra.AsMap().at("i"), core::Value(1));
  // Float 1.0 and integer 1 are unequal as values, which is why the encoder may not shorten one
  // into the other.
  EXPECT_NE(back.Extra.AsMap().at("f"), back.Extra.AsMap().at("i"));
  EXPECT_EQ(back.Ratio, 1.0);
  EXPECT_EQ(back.Count, -2);
  EXPECT_EQ(back.Inner.Type, "t");
}

TEST(RecordCodec, ReferencesAndAbsentElements) {
  Sample s;
  s.Child = std::make_shared<Sample>();  // present though empty: travels as {}
  // A null element keeps its slot as f6. Dropping it would move the second kid to index 0 and
  // change the list's count from 82 to 81.
  s.Kids = {nullptr, std::make_shared<Sample>()};
  s.Kids[1]->Name = "k";
  std::string bytes = MustEncode(s);
  EXPECT_EQ(Hex(bytes), "a2" "654368696c64" "a0" "644b696473" "82" "f6" "a1644e616d65616b");
  Sample back;
  ASSERT_FALSE(Decode(bytes, back));
  // Fatal checks come before each dereference, so a wrong decode fails the test instead of
  // crashing it.
  ASSERT_NE(back.Child, nullptr);
  ASSERT_EQ(back.Kids.size(), 2u);
  EXPECT_EQ(back.Kids[0], nullptr);
  ASSERT_NE(back.Kids[1], nullptr);
  EXPECT_EQ(back.Kids[1]->Name, "k");
}

TEST(RecordCodec, UnknownKeysAreSkippedAndRepeatedKeysReplace) {
  // {"Zzz": {"deep": [1, {"x": null}]}, "Tags": ["a"], "Tags": ["b"], "Name": "n"}
  std::string bytes = Unhex(
      "a4" "635a7a7a" "a1" "6464656570" "82" "01" "a1" "6178" "f6"
      "6454616773" "81" "6161"
      "6454616773" "81" "6162"
      "644e616d65" "616e");
  // The map head a4 counts both Tags pairs. The value of Zzz must be skipped whole, nested
  // containers included, or the next key would be read from its middle.
  Sample back;
  ASSERT_FALSE(Decode(bytes, back));
  // The second list replaces the first; appending would have given a and b.
  EXPECT_EQ(back.Tags, std::vector<std::string>{"b"});
  EXPECT_EQ(back.Name, "n");
}

// One input and whether decoding it should succeed. Spaces in hex only separate the items for the
// reader.
struct DecodeCase {
  const char* name;
  const char* hex;
  bool ok;
};

TEST(RecordCodec, DecodeRulesForFields) {
  // Null is accepted for lists, maps, references and records but not for text. The limits are
  // exact: 1a7fffffff is 2147483647 and fits an int32, 1a80000000 is one more, and 190100 is 256,
  // one past a uint8. The head b9ffff promises 65535 pairs with two bytes left.
  const DecodeCase kCases[] = {
      {"text for a text field", "a1 644e616d65 6161", true},
      {"integer for a text field", "a1 644e616d65 01", false},
      {"null for a text field", "a1 644e616d65 f6", false},
      {"null for a list", "a1 6454616773 f6", true},
      {"null for a map", "a1 664c6162656c73 f6", true},
      {"null for a reference", "a1 654368696c64 f6", true},
      {"null for a by-value record", "a1 65496e6e6572 f6", true},
      {"map for a list", "a1 6454616773 a0", false},
      {"integer inside a text list", "a1 6454616773 81 01", false},
      {"bool for an integer", "a1 65436f756e74 f5", false},
      {"integer for a float", "a1 65526174696f 01", false},
      {"half float for a float", "a1 65526174696f f93c00", true},
      {"int32 at its maximum", "a1 65436f756e74 1a7fffffff", true},
      {"int32 beyond its maximum", "a1 65436f756e74 1a80000000", false},
      {"uint32 at its maximum", "a1 624964 1affffffff", true},
      {"uint32 beyond its maximum", "a1 624964 1b0000000100000000", false},
      {"negative for a uint32", "a1 624964 20", false},
      {"uint8 beyond its maximum", "a1 65536d616c6c 190100", false},
      {"integer map key in a record", "a1 01 01", false},
      {"integer map key in a text map", "a1 664c6162656c73 a1 01 6161", false},
      {"unknown key holding a tag", "a1 61 7a c0 60", false},
      {"unknown key holding undefined", "a1 61 7a f7", false},
      {"array for a record", "80", false},
      {"null for the whole record", "f6", true},
      {"trailing bytes after the record", "a0 a0", false},
      {"map count beyond the bytes left", "b9 ffff 61 61", false},
  };
  for (const auto& c : kCases) {
    // A new Sample for each case keeps fields set by an earlier one from leaking in.
    Sample s;
    base::Error err = Decode(Unhex(c.hex), s);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
  }
}

TEST(RecordCodec, EmptyArgumentsAcceptAnything) {
  // Even ff, which is no complete item, and zero bytes are accepted, so Empty puts no condition on
  // its input.
  for (const char* hex : {"f6", "a0", "01", "ff", "", "c0"}) {
    Empty e;
    EXPECT_FALSE(Decode(Unhex(hex), e)) << hex;
  }
  EXPECT_EQ(Hex(Encode(Empty{}).value), "f6");

  // EmptyRecord is stricter than Empty: it ignores the keys of a map but still refuses an item
  // that is neither map nor null.
  EXPECT_EQ(Hex(Encode(EmptyRecord{}).value), "a0");
  for (const DecodeCase& c : {DecodeCase{"empty map", "a0", true},
                              DecodeCase{"null", "f6", true},
                              DecodeCase{"map with keys", "a1 6161 01", true},
                              DecodeCase{"text", "6161", false}}) {
    EmptyRecord r;
    EXPECT_EQ(!Decode(Unhex(c.hex), r), c.ok) << c.name;
  }
}

TEST(RecordCodec, TopLevelKinds) {
  // The head 68 announces a text of eight bytes, the length of the word.
  EXPECT_EQ(Hex(Encode(std::string("provider")).value), "6870726f7669646572");
  EXPECT_EQ(Hex(Encode(uint32_t{1}).value), "01");
  EXPECT_EQ(Hex(Encode(true).value), "f5");
  EXPECT_EQ(Hex(Encode(std::shared_ptr<Sample>()).value), "f6");
  // A zero value at the top is still one item.
  EXPECT_EQ(Hex(Encode(std::string()).value), "60");
  EXPECT_EQ(Hex(Encode(Sample{}).value), "a0");
}

TEST(RecordCodec, EncodingFailsForValuesThatCannotTravel) {
  // A value with no wire form; the overrides are there just to make the class concrete.
  struct Opaque : core::Object {
    bool Equals(const core::Object&) const override { return false; }
    std::string GoString() const override { return "opaque"; }
    std::shared_ptr<core::Object> Clone() const override { return nullptr; }
  };
  Sample s;
  s.Name = "n";
  // Wrapping the object in a list makes the error travel up through the list and the record before
  // Encode returns it.
  s.Extra = core::Value(core::List{core::Value(std::make_shared<Opaque>())});
  auto [bytes, err] = Encode(s);
  EXPECT_TRUE(err);
  // A failed encode hands out no partial bytes, even though Name could have been encoded.
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace rpc
