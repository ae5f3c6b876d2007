/*
 * Checks that the core records, and call records built from them, keep their exact bytes on the
 * wire. The vector tests read wire.json, pick a record type by vector name from RecordTypes,
 * decode and encode with it, and compare the hex; FromJson gives a second reading of the expected
 * value that does not go through the codec. The Records tests look at single fields, hand-written
 * hex and round trips of objects built in memory. A vector whose name is not in the table fails
 * its test, so wire.json and the table must change together.
 */
#include "rpc/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "rpc/framing.h"
#include "rpc/test_util.h"

// Argument and reply records of the provider service as another component declares them;
// here they show that records made of the core records travel as the vectors say.
namespace sample {

// Held by pointer in the responses below, so that null can mean no error while an error with an
// empty message is still present.
struct BasicError {
  std::string Message;
};
// The members are pointers, so a missing state is left out of the map and comes back as null
// rather than as an empty state.
struct DiffArgs {
  std::shared_ptr<core::InstanceInfo> Info;
  std::shared_ptr<core::InstanceState> State;
  std::shared_ptr<core::ResourceConfig> Config;
};
// An empty list is not sent, so a response with nothing to report encodes as an empty map.
struct ValidateResponse {
  std::vector<std::string> Warnings;
  std::vector<std::shared_ptr<BasicError>> Errors;
};
// State and Error are independent: one response can carry both, and a vector covers that case.
struct ApplyResponse {
  std::shared_ptr<core::InstanceState> State;
  std::shared_ptr<BasicError> Error;
};
struct InputArgs {
  uint32_t InputId = 0;
  std::shared_ptr<core::ResourceConfig> Config;
};
// An empty Value is not sent, so on the wire an empty answer looks the same as no answer.
struct InputResponse {
  std::string Value;
  std::shared_ptr<BasicError> Error;
};

}  // namespace sample

template <>
struct rpc::Codec<sample::BasicError> : rpc::Record<sample::BasicError> {
  // The keys in these Fields functions must equal the ones in the vectors. The listing order is
  // free, because encoding sorts the keys.
  static void Fields(rpc::Fields<sample::BasicError>& f) {
    f("Message", &sample::BasicError::Message);
  }
};
template <>
struct rpc::Codec<sample::DiffArgs> : rpc::Record<sample::DiffArgs> {
  static void Fields(rpc::Fields<sample::DiffArgs>& f) {
    f("Info", &sample::DiffArgs::Info);
    f("State", &sample::DiffArgs::State);
    f("Config", &sample::DiffArgs::Config);
  }
};
template <>
struct rpc::Codec<sample::ValidateResponse> : rpc::Record<sample::ValidateResponse> {
  static void Fields(rpc::Fields<sample::ValidateResponse>& f) {
    f("Warnings", &sample::ValidateResponse::Warnings);
    f("Errors", &sample::ValidateResponse::Errors);
  }
};
template <>
struct rpc::Codec<sample::ApplyResponse> : rpc::Record<sample::ApplyResponse> {
  static void Fields(rpc::Fields<sample::ApplyResponse>& f) {
    f("State", &sample::ApplyResponse::State);
    f("Error", &sample::ApplyResponse::Error);
  }
};
template <>
struct rpc::Codec<sample::InputArgs> : rpc::Record<sample::InputArgs> {
  static void Fields(rpc::Fields<sample::InputArgs>& f) {
    f("InputId", &sample::InputArgs::InputId);
    f("Config", &sample::InputArgs::Config);
  }
};
template <>
struct rpc::Codec<sample::InputResponse> : rpc::Record<sample::InputResponse> {
  static void Fields(rpc::Fields<sample::InputResponse>& f) {
    f("Value", &sample::InputResponse::Value);
    f("Error", &sample::InputResponse::Error);
  }
};

namespace rpc {
namespace {

using core::Value;
using testing::Hex;
using testing::Unhex;

// RPC_TESTDATA must expand to a string naming the directory of wire.json. If the file cannot be
// opened, the text stays empty and the parser throws, which fails the calling test.
nlohmann::json LoadVectors() {
  std::ifstream in(std::string(RPC_TESTDATA) + "/wire.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Builds the expected value by recursion over arrays and objects, keeping the kind of each JSON
// item.
Value FromJson(const nlohmann::json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // The parser decides the kind from the spelling: 1.0 is a float and 1 an integer. Keeping them
  // apart here is what lets the comparison notice a codec that mixes them up.
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    core::List l;
    for (const auto& x : j) l.push_back(FromJson(x));
    return Value(std::move(l));
  }
  // Every other kind has returned by now, so j is an object.
  core::Map m;
  for (const auto& [k, v] : j.items()) m.emplace(k, FromJson(v));
  return Value(std::move(m));
}

// Decodes bytes as T and encodes the result again.
template <class T>
base::Result<std::string> RoundTrip(std::string_view bytes) {
  // The braces zero plain types such as uint32_t and bool, and fields whose keys are absent keep
  // their defaults. Without that, the second encoding could contain values that were never in the
  // input.
  T v{};
  // Decode and encode failures come back through the same result, so the caller has one error to
  // check.
  if (base::Error err = Decode(bytes, v)) return {std::string(), err};
  return Encode(v);
}

using RoundTripFn = std::function<base::Result<std::string>(std::string_view)>;

// Which record each vector holds. Every vector must be listed.
const std::map<std::string, RoundTripFn>& RecordTypes() {
  // Built on the first call and never deleted, so no destructor runs at exit. The keys must match
  // the names in wire.json letter for letter. Whole records and message parts share the table,
  // which is why bare text, integer and bool types appear beside the records.
  static const auto* types = new std::map<std::string, RoundTripFn>{
      {"ResourceConfig with nested values", RoundTrip<core::ResourceConfig>},
      {"InstanceInfo", RoundTrip<core::InstanceInfo>},
      {"InstanceState, Tainted, Meta with an integer and a text", RoundTrip<core::InstanceState>},
      {"InstanceState with Ephemeral", RoundTrip<core::InstanceState>},
      {"InstanceDiff with an absent entry and every flag kind", RoundTrip<core::InstanceDiff>},
      {"InstanceDiff with only Destroy", RoundTrip<core::InstanceDiff>},
      {"ResourceProviderDiffArgs (state absent)", RoundTrip<sample::DiffArgs>},
      {"ResourceProviderValidateResponse with one warning and two errors",
       RoundTrip<sample::ValidateResponse>},
      {"ResourceProviderValidateResponse with nothing to report (both lists absent)",
       RoundTrip<sample::ValidateResponse>},
      {"ResourceProviderApplyResponse with a state and an error",
       RoundTrip<sample::ApplyResponse>},
      {"list of ResourceType (Plugin.Resources reply)", RoundTrip<std::vector<core::ResourceType>>},
      {"ResourceProviderInputArgs", RoundTrip<sample::InputArgs>},
      {"InputOpts", RoundTrip<core::InputOpts>},
      {"UIInputInputResponse with an empty answer (Value absent)",
       RoundTrip<sample::InputResponse>},
      {"a float 1.0 and an integer 1 stay different", RoundTrip<core::Map>},
      {"negative integer and large unsigned", RoundTrip<core::Map>},
      // Parts.
      {"request header, Seq 0 omitted", RoundTrip<RequestHeader>},
      {"request header, Seq 7", RoundTrip<RequestHeader>},
      {"response header with an error", RoundTrip<ResponseHeader>},
      {"null body (empty argument, error placeholder)", RoundTrip<Empty>},
      {"Dispenser.Dispense argument", RoundTrip<std::string>},
      {"Dispenser.Dispense reply", RoundTrip<uint32_t>},
      {"Control.Quit argument", RoundTrip<bool>},
      {"Control.Quit reply", RoundTrip<EmptyRecord>},
  };
  return *types;
}

TEST(WireVectors, RecordsDecodeAndEncodeToTheSameBytes) {
  const nlohmann::json vectors = LoadVectors();
  // With an empty list the loop would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(vectors["records"].empty());
  for (const auto& v : vectors["records"]) {
    const std::string name = v["name"];
    const std::string bytes = Unhex(v["cbor_hex"].get<std::string>());
    // The lookup is checked before use, since calling through the end iterator would be undefined.
    auto it = RecordTypes().find(name);
    ASSERT_NE(it, RecordTypes().end()) << "no record type for vector " << name;
    auto [again, err] = it->second(bytes);
    ASSERT_FALSE(err) << name << ": " << err.Text();
    // This can hold only for vectors already in the encoder's own form, with sorted keys and zero
    // fields left out. Comparing hex rather than raw bytes keeps a failure message readable.
    EXPECT_EQ(Hex(again), Hex(bytes)) << name;
    // The same bytes read as a value of any type are the vector's value, kinds included.
    Value generic;
    ASSERT_FALSE(DecodeValue(bytes, generic)) << name;
    EXPECT_EQ(generic, FromJson(v["value"])) << name;
  }
}

TEST(WireVectors, PartsDecodeAndEncodeToTheSameBytes) {
  const nlohmann::json vectors = LoadVectors();
  ASSERT_FALSE(vectors["rpc_parts"].empty());
  for (const auto& v : vectors["rpc_parts"]) {
    const std::string name = v["name"];
    const std::string part = Unhex(v["part_hex"].get<std::string>());
    // The substr call below throws if its start lies past the end, so a short vector is stopped
    // here.
    ASSERT_GE(part.size(), kPartLengthSize) << name;
    auto it = RecordTypes().find(name);
    ASSERT_NE(it, RecordTypes().end()) << "no record type for vector " << name;
    // The prefix is skipped, not read. It is still checked, because AppendPart builds a new one
    // from the encoded item and the whole part is compared.
    auto [item, err] = it->second(std::string_view(part).substr(kPartLengthSize));
    ASSERT_FALSE(err) << name << ": " << err.Text();
    std::string again;
    AppendPart(again, item);
    EXPECT_EQ(Hex(again), Hex(part)) << name;
  }
}

TEST(Records, DecodedFieldsHoldWhatWasSent) {
  const nlohmann::json vectors = LoadVectors();
  // Finds a vector's bytes by name. A missing name is recorded with ADD_FAILURE, because a fatal
  // assertion cannot be used in a lambda that returns a string.
  auto bytes_of = [&](std::string_view name) {
    for (const auto& v : vectors["records"]) {
      if (v["name"] == name) return Unhex(v["cbor_hex"].get<std::string>());
    }
    ADD_FAILURE() << "no vector " << name;
    return std::string();
  };

  core::InstanceDiff diff;
  ASSERT_FALSE(Decode(bytes_of("InstanceDiff with an absent entry and every flag kind"), diff));
  // An entry sent as null must remain in the map with a null pointer. Checking the count first
  // tells that apart from a key that was lost.
  ASSERT_EQ(diff.Attributes.count("absent"), 1u);
  EXPECT_EQ(diff.Attributes.at("absent"), nullptr);
  EXPECT_TRUE(diff.DestroyTainted);
  EXPECT_TRUE(diff.Attributes.at("token")->NewComputed);
  EXPECT_TRUE(diff.Attributes.at("token")->RequiresNew);
  EXPECT_EQ(diff.Attributes.at("secret")->NewExtra, Value("S"));
  EXPECT_EQ(diff.Attributes.at("name")->Old, "a");
  EXPECT_EQ(diff.Attributes.at("name")->New, "b");

  core::InstanceState state;
  ASSERT_FALSE(Decode(bytes_of("InstanceState, Tainted, Meta with an integer and a text"), state));
  // The version is the text 1, not the integer, and must not be converted on the way.
  EXPECT_EQ(state.Meta.at("schema_version"), Value("1"));
  const Value& timeouts = state.Meta.at("e2bfb730-ecaa-11e6-8f88-34363bc7c4c0");
  ASSERT_TRUE(timeouts.IsMap());
  // In nanoseconds this is 600 seconds, or ten minutes. It is too large for 32 bits, hence the
  // explicit int64_t.
  EXPECT_EQ(timeouts.AsMap().at("create"), Value(int64_t{600000000000}));
  EXPECT_TRUE(state.Tainted);

  core::ResourceConfig config;
  ASSERT_FALSE(Decode(bytes_of("ResourceConfig with nested values"), config));
  EXPECT_EQ(config.Config.at("ratio"), Value(1.0));
  EXPECT_EQ(config.Config.at("count"), Value(2));
  // The lookups run on the decoded object itself, so it has to be usable by the record's own
  // methods and not just hold equal fields.
  EXPECT_EQ(config.Get("blocks.1.b").found, true);
  EXPECT_TRUE(config.IsComputed("tags"));
}

TEST(Records, ZeroValuesAreAbsentOnTheWireAndArriveEmpty) {
  core::InstanceState s;
  s.ID = "k1";
  s.Attributes = {{"tags.#", "0"}, {"empty", ""}};  // entries of a map are always sent
  // A null inside a map is sent as f6, because the key itself carries meaning; a null field of a
  // record would be left out.
  s.Meta = {{"f", 1.0}, {"i", 1}, {"none", Value()}};
  // Ephemeral is all zero, Tainted false: neither key is sent.
  auto [bytes, err] = Encode(s);
  ASSERT_FALSE(err);
  // The head a3 counts Attributes, ID and Meta. The entries within each map are sorted too, so
  // empty comes before the tags key although it was listed second.
  EXPECT_EQ(Hex(bytes),
            "a3"
            "6a41747472696275746573" "a2" "65656d707479" "60" "66746167732e23" "6130"
            "624944" "626b31"
            "644d657461" "a3" "6166" "fb3ff0000000000000" "6169" "01" "646e6f6e65" "f6");

  core::InstanceInfo info;
  info.Id = "x";
  info.ModulePath = {};  // empty list: absent on the wire
  auto [ibytes, ierr] = Encode(info);
  ASSERT_FALSE(ierr);
  // One pair is left: 624964 is the key Id and 6178 the text x.
  EXPECT_EQ(Hex(ibytes), "a16249646178");
  core::InstanceInfo back;
  ASSERT_FALSE(Decode(ibytes, back));
  EXPECT_TRUE(back.ModulePath.empty());
  EXPECT_EQ(back, info);

  core::ResourceAttrDiff attr;
  // Sent as 80, an array of zero elements. The rule that drops empty lists applies to list fields,
  // not to a list held in a Value.
  attr.NewExtra = Value(core::List{});  // an empty list value is a value, unlike null
  auto [abytes, aerr] = Encode(attr);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(Hex(abytes), "a1684e65774578747261" "80");
}

TEST(Records, RoundTripKeepsEveryField) {
  // One Fields function serves both directions, so a round trip cannot show a misspelt key, but it
  // does show a field missing from the list. That needs non-zero values, since a forgotten zero
  // field would come back equal.
  auto diff = std::make_shared<core::InstanceDiff>();
  auto attr = std::make_shared<core::ResourceAttrDiff>();
  attr->Old = "o";
  attr->New = "n";
  attr->NewRemoved = true;
  attr->Sensitive = true;
  attr->Type = 7;
  // One list mixes integer, float, text, bool and null, so each element has to carry its own kind.
  attr->NewExtra = Value(core::Map{{"k", core::List{1, 2.5, "t", true, Value()}}});
  diff->Attributes = {{"a", attr}, {"b", nullptr}};
  diff->Destroy = true;
  diff->DestroyDeposed = true;
  diff->Meta = {{"timeouts", core::Map{{"create", int64_t{1200000000000}}}}};
  auto [bytes, err] = Encode(diff);
  ASSERT_FALSE(err);
  // Starts without an object, so decoding has to create one as well as fill it. The contents are
  // then compared with core::Equal, as the two pointers can never be the same.
  core::InstanceDiffPtr back;
  ASSERT_FALSE(Decode(bytes, back));
  EXPECT_TRUE(core::Equal(diff, back)) << core::GoString(back);

  core::InstanceState st;
  // With these fields set, the by-value record is sent as a nested map, the opposite of the
  // all-zero case in the previous test.
  st.Ephemeral.ConnInfo = {{"host", "h"}};
  st.Ephemeral.Type = "ssh";
  auto [sbytes, serr] = Encode(st);
  ASSERT_FALSE(serr);
  core::InstanceState sback;
  ASSERT_FALSE(Decode(sbytes, sback));
  EXPECT_EQ(sback.Ephemeral, st.Ephemeral);

  // Lists are also encoded on their own, with no record around them, as a reply can be a bare
  // list.
  std::vector<core::DataSource> sources = {{"logentries_logset"}};
  auto [dbytes, derr] = Encode(sources);
  ASSERT_FALSE(derr);
  std::vector<core::DataSource> dback;
  ASSERT_FALSE(Decode(dbytes, dback));
  EXPECT_EQ(dback, sources);

  std::vector<core::ResourceType> types = {{"logentries_log", true}};
  auto [tbytes, terr] = Encode(types);
  ASSERT_FALSE(terr);
  std::vector<core::ResourceType> tback;
  ASSERT_FALSE(Decode(tbytes, tback));
  EXPECT_EQ(tback, types);
}

TEST(Records, OutOfRangeAttributeTypeIsADecodeError) {
  // {"Type": 256}: DiffAttrType is 8 bits wide.
  core::ResourceAttrDiff attr;
  // 190100 is 256, one more than eight bits hold, and is refused rather than cut down to 0.
  EXPECT_TRUE(Decode(Unhex("a1 6454797065 190100"), attr));
  // 18ff is 255, the largest value that fits. The same object is used again, so a failed decode
  // does not stop a later one from filling it.
  EXPECT_FALSE(Decode(Unhex("a1 6454797065 18ff"), attr));
  EXPECT_EQ(attr.Type, 255);
}

}  // namespace
}  // namespace rpc
