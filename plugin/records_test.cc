/*
 * Pins the wire format of the provider and callback records with fixed byte vectors. Each vector
 * is decoded, checked field by field and encoded again, and the result must equal the original
 * bytes, so a renamed field, a changed key order or a zero value that is suddenly written makes a
 * test fail. A second test covers the conversion between base::Error and BasicError, which those
 * records rely on for failures.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin/callback_records.h"
#include "plugin/provider_records.h"
#include "rpc/codec.h"

namespace plugin {
namespace {

// Reads two hex digits per output byte, so "a0" becomes the single byte 0xA0. An odd last digit
// would be dropped by the loop condition.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Decodes a vector into T, checks it with `check`, and encodes it back to the same bytes.
template <class T, class F>
void RoundTrip(const char* name, std::string_view hex, F check) {
  // RoundTrip runs many times within one test; the trace adds the vector's name to any failure
  // below.
  SCOPED_TRACE(name);
  std::string bytes = Unhex(hex);
  T value{};
  base::Error err = rpc::Decode(bytes, value);
  ASSERT_FALSE(err) << err.Text();
  // A fatal assertion inside check leaves only the lambda, so the encoding half still runs
  // afterwards.
  check(value);
  auto [again, eerr] = rpc::Encode(value);
  ASSERT_FALSE(eerr) << eerr.Text();
  // Compares bytes and not values: decoding may accept several encodings, but the encoder has to
  // produce exactly this one.
  EXPECT_EQ(again, bytes);
}

TEST(RecordsTest, VectorsRoundTripByteForByte) {
  RoundTrip<ResourceProviderDiffArgs>(
      "ResourceProviderDiffArgs (state absent)",
      "a266436f6e666967a266436f6e666967a1646e616d656361707063526177a1646e616d656361707064496e"
      "666fa3624964726c6f67656e74726965735f6c6f672e6170706a4d6f64756c65506174688164726f6f7464"
      "547970656e6c6f67656e74726965735f6c6f67",
      [](const ResourceProviderDiffArgs& a) {
        ASSERT_TRUE(a.Info);
        EXPECT_EQ(a.Info->Type, "logentries_log");
        // The vector has no entry for the state, and a missing reference must decode to null
        // without an error.
        EXPECT_EQ(a.State, nullptr);
        ASSERT_TRUE(a.Config);
        EXPECT_EQ(a.Config->Config.at("name"), core::Value("app"));
      });
  RoundTrip<ResourceProviderValidateResponse>(
      "ResourceProviderValidateResponse with one warning and two errors",
      "a2664572726f727382a1674d657373616765626531a1674d657373616765626532685761726e696e677381"
      "6177",
      [](const ResourceProviderValidateResponse& r) {
        EXPECT_EQ(r.Warnings, std::vector<std::string>{"w"});
        // Fatal, because the next lines index the list.
        ASSERT_EQ(r.Errors.size(), 2u);
        EXPECT_EQ(r.Errors[0]->Message, "e1");
        EXPECT_EQ(r.Errors[1]->Message, "e2");
      });
  RoundTrip<ResourceProviderValidateResponse>(
      "ResourceProviderValidateResponse with nothing to report", "a0",
      [](const ResourceProviderValidateResponse& r) {
        // Empty lists are omitted when encoding, so this reply must shrink back to the same single
        // byte.
        EXPECT_TRUE(r.Warnings.empty());
        EXPECT_TRUE(r.Errors.empty());
      });
  RoundTrip<ResourceProviderApplyResponse>(
      "ResourceProviderApplyResponse with a state and an error",
      "a2654572726f72a1674d657373616765781d6661696c656420746f20637265617465206c6f67206170703a"
      "20626164655374617465a26a41747472696275746573a1626964626b31624944626b31",
      [](const ResourceProviderApplyResponse& r) {
        // State and Error are both present, the case of a failed apply that still created
        // something.
        ASSERT_TRUE(r.State);
        EXPECT_EQ(r.State->ID, "k1");
        ASSERT_TRUE(r.Error);
        EXPECT_EQ(r.Error->Message, "failed to create log app: bad");
      });
  RoundTrip<std::vector<core::ResourceType>>(
      "list of ResourceType",
      "82a1644e616d656e6c6f67656e74726965735f6c6f67a1644e616d65716c6f67656e74726965735f6c6f67"
      "736574",
      [](const std::vector<core::ResourceType>& r) {
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].Name, "logentries_logset");
        // The flag is not in the vector, so it takes its default of false and must be left out
        // again.
        EXPECT_FALSE(r[1].Importable);
      });
  RoundTrip<ResourceProviderInputArgs>("ResourceProviderInputArgs",
                                       "a266436f6e666967a067496e707574496403",
                                       [](const ResourceProviderInputArgs& a) {
                                         EXPECT_EQ(a.InputId, 3u);
                                         // Present but empty: the reference still travels.
                                         EXPECT_NE(a.Config, nullptr);
                                       });
  RoundTrip<core::InputOpts>(
      "InputOpts",
      "a36b4465736372697074696f6e781c546865204c6f6720456e7472696573206163636f756e74206b65792e"
      "6249646b6163636f756e745f6b65796551756572796b6163636f756e745f6b6579",
      [](const core::InputOpts& o) {
        EXPECT_EQ(o.Id, "account_key");
        // A default that was omitted on the wire reads as empty text.
        EXPECT_EQ(o.Default, "");
      });
  RoundTrip<UIInputInputResponse>("UIInputInputResponse with an empty answer", "a0",
                                  [](const UIInputInputResponse& r) {
                                    EXPECT_EQ(r.Value, "");
                                    EXPECT_EQ(r.Error, nullptr);
                                  });
}

TEST(RecordsTest, BasicErrorCarriesOnlyTheText) {
  // No error becomes a null reference, which the records then omit; a null reference turns back
  // into no error at the end of this test.
  EXPECT_EQ(NewBasicError(base::Error()), nullptr);
  auto be = NewBasicError(base::Errorf("bad {}", 1));
  ASSERT_TRUE(be);
  EXPECT_EQ(be->Message, "bad 1");
  base::Error back = FromBasicError(be);
  EXPECT_EQ(back.Text(), "bad 1");
  // The error that comes back can be recognized as a BasicError, which is how callers tell that it
  // crossed the wire.
  EXPECT_NE(back.As<BasicError>(), nullptr);
  EXPECT_FALSE(FromBasicError(nullptr));
}

}  // namespace
}  // namespace plugin
