/*
 * Checks the output functions against a hand-built state and a small parsed configuration, without
 * a plugin. One log, web, is stored, while a second, api, is configured but absent from the state,
 * so a single evaluation yields plain values, secrets and problems. The same evaluated vector then
 * goes through the listing, the JSON listing and the single-value renderers, which shows how each
 * treats the same output.
 */
#include "tools/driver/outputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace driver {
namespace {

using ::testing::HasSubstr;

StateFile StoredWeb() {
  StateFile state;
  StoredInstance web;
  web.type = "logentries_log";
  web.name = "web";
  web.state = std::make_shared<core::InstanceState>();
  web.state->ID = "L1";
  web.state->Attributes = {{"id", "L1"}, {"name", "web"}, {"token", "tok-5e1f"}};
  state.Put(std::move(web));
  return state;
}

Config ConfigWithOutputs(const char* outputs) {
  // `outputs` is spliced in as JSON text, so it must be a complete object, "{}" included. Both
  // logs are declared here, which makes a reference to api valid in the configuration though it
  // finds nothing in the state.
  auto [config, err] = ParseConfig(
      std::string(R"({"resource": {"logentries_log": {"web": {"name": "web"}, "api": {"name": "api"}}},
                      "output": )") + outputs + "}");
  EXPECT_FALSE(err) << err.Text();
  return config;
}

TEST(OutputsTest, ValuesComeFromTheStateAndSecretsStayOutOfListings) {
  // "token" carries no mark of its own and is hidden because of the attribute it refers to;
  // "marked" is hidden by its flag alone. In "pair", `$${` is an escape that comes out as a
  // literal `${`.
  const Config config = ConfigWithOutputs(R"({
      "key": {"value": "${logentries_log.web.id}"},
      "pair": {"value": ["${logentries_log.web.name}", "$${not.a.ref}"]},
      "token": {"value": "${logentries_log.web.token}"},
      "marked": {"value": "plain", "sensitive": true},
      "later": {"value": "${logentries_log.api.id}"},
      "typo": {"value": "${logentries_log.web.nmae}"}})");
  const std::vector<OutputValue> values = EvaluateOutputs(config, StoredWeb());
  // Sorted by name, pair is at index 3 and token at 4. The checks below index by these positions,
  // so a wrong size must stop the test here.
  ASSERT_EQ(values.size(), 6u);

  const std::string listing = RenderOutputs(values);
  EXPECT_EQ(listing,
            "Outputs:\n\n"
            "key    = \"L1\"\n"
            "later  = (not known: logentries_log.api is not in the state yet (apply first))\n"
            "marked = (sensitive)\n"
            "pair   = [\"web\",\"${not.a.ref}\"]\n"
            "token  = (sensitive)\n"
            "typo   = (not known: logentries_log.web has no attribute \"nmae\" (it has id, name, "
            "token))\n");

  const auto json = nlohmann::json::parse(RenderOutputsJson(values));
  EXPECT_EQ(json["key"], nlohmann::json::parse(R"({"value": "L1", "sensitive": false})"));
  EXPECT_EQ(json["token"], nlohmann::json::parse(R"({"sensitive": true})"));
  EXPECT_TRUE(json["later"].contains("problem"));

  // Asked for by name, a secret shows its value.
  const OutputValue& token = values[4];
  EXPECT_EQ(RenderOutputValue(token, false).value, "\"tok-5e1f\"\n");
  EXPECT_EQ(RenderOutputValue(token, true).value, "tok-5e1f");
  EXPECT_EQ(RenderOutputJson(token).value, "\"tok-5e1f\"\n");
  EXPECT_EQ(RenderOutputJson(values[3]).value, "[\"web\",\"${not.a.ref}\"]\n");
  EXPECT_THAT(RenderOutputValue(values[3], true).err.Text(), HasSubstr("has no raw form"));
  EXPECT_THAT(RenderOutputValue(values[1], false).err.Text(),
              HasSubstr("the output \"later\" cannot be worked out: logentries_log.api is not in "
                        "the state yet"));
}

TEST(OutputsTest, NoOutputsPrintNothingAfterApply) {
  const Config config = ConfigWithOutputs("{}");
  EXPECT_EQ(RenderOutputs(EvaluateOutputs(config, StoredWeb())), "");
}

}  // namespace
}  // namespace driver
