/*
 * Checks how configuration text turns into values or into a refusal, from raw JSON through outputs
 * to files on disk. The ParseJson cases look at positions and repeated keys, the ParseConfig cases
 * at outputs and their references, and the LoadConfig cases at the path put before the reason.
 * Refusals are matched by a piece of the error text, so rewording such a message means changing
 * the expected piece here.
 */
#include "tools/driver/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/driver/json_value.h"

namespace driver {
namespace {

using ::testing::HasSubstr;

TEST(ParseJsonTest, ErrorsSayWhereAndDuplicateKeysAreRefused) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Lines and columns count from 1: in the first text the second line holds two spaces, "b", a
  // colon and a space, so the stray brace is at column 8. List positions in a path count from 0,
  // so the second object is list[1].
  const Case cases[] = {
      {"{\"a\": 1,\n  \"b\": }", "line 2, column 8: "},
      {"{\"a\": 1}\n\n   x", "line 3, column 4: "},
      {"", "line 1, column 1: "},
      {R"({"resource": {"t": {"a": {"name": "x", "name": "y"}}}})",
       "duplicate key \"name\" in resource.t.a"},
      {R"({"a": 1, "a": 1})", "duplicate key \"a\" at the top level"},
      {R"({"list": [{"k": 1}, {"k": 2, "k": 3}]})", "duplicate key \"k\" in list[1]"},
  };
  for (const Case& c : cases) {
    auto [json, err] = ParseJson(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.text;
  }
  // The same key in different objects is no duplicate, and values arrive whole.
  auto [json, err] = ParseJson(R"({"a": {"k": [1, {"k": true}]}, "b": {"k": null}, "k": 2.5})");
  ASSERT_FALSE(err) << err.Text();
  // The JSON library's own parser gives the expected value, so nesting, null and the fraction are
  // compared in one step.
  EXPECT_EQ(json, nlohmann::json::parse(R"({"a": {"k": [1, {"k": true}]}, "b": {"k": null}, "k": 2.5})"));
}

TEST(ConfigTest, OutputsAreReadWithTheirReferences) {
  auto [config, err] = ParseConfig(R"({
    "resource": {"logentries_log": {"web": {"logset_id": "k", "name": "web"}}},
    "output": {
      "web_token": {"value": "${logentries_log.web.token}", "description": "for the shipper"},
      "both": {"value": ["${logentries_log.web.id}", "$${literal}"], "sensitive": true}}})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(config.outputs.size(), 2u);
  EXPECT_EQ(config.outputs[0].name, "both");  // sorted by name
  EXPECT_TRUE(config.outputs[0].sensitive);
  EXPECT_TRUE(config.outputs[0].value.IsList());
  EXPECT_EQ(config.outputs[1].name, "web_token");
  EXPECT_EQ(config.outputs[1].description, "for the shipper");
  EXPECT_FALSE(config.outputs[1].sensitive);
  // Parsing keeps the reference as written; no token is put in its place.
  EXPECT_EQ(config.outputs[1].value.AsString(), "${logentries_log.web.token}");
}

TEST(ConfigTest, MalformedOutputsAreRefused) {
  struct Case {
    const char* outputs;
    const char* want;
  };
  // The misspelt "sensitve" must be refused by name, not ignored. For the reference without an
  // attribute only the output's path is pinned, not the wording.
  const Case cases[] = {
      {R"({"a": "${logentries_log.web.id}"})", "output.a: must be an object with a \"value\""},
      {R"({"a": {"description": "x"}})", "output.a: must be an object with a \"value\""},
      {R"({"a": {"value": 1, "sensitve": true}})", "output.a: unknown key \"sensitve\""},
      {R"({"a": {"value": 1, "sensitive": "yes"}})", "output.a: \"sensitive\" must be true or false"},
      {R"({"a.b": {"value": 1}})", "output: invalid output name \"a.b\""},
      {R"({"a": {"value": "${logentries_log.nope.id}"}})",
       "output.a: the reference \"${logentries_log.nope.id}\" names logentries_log.nope, which is "
       "not in the configuration"},
      {R"({"a": {"value": "${logentries_log.web}"}})", "output.a: "},
      {R"([])", "\"output\" must be an object of named outputs"},
  };
  for (const Case& c : cases) {
    // The log web is declared so that references to it name something real and only nope is
    // unknown; the last brace closes the outer object.
    auto [config, err] = ParseConfig(
        std::string(R"({"resource": {"logentries_log": {"web": {"name": "web"}}}, "output": )") +
        c.outputs + "}");
    ASSERT_TRUE(err) << c.outputs;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.outputs;
  }
}

TEST(ConfigTest, LoadingSaysWhichFileAndWhy) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's in place, so it needs a string it can change.
  std::string pattern = (fs::temp_directory_path() / "le-host-config-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;

  auto [c1, missing] = LoadConfig(dir + "/prod.json");
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing.Text(), HasSubstr("cannot read the configuration " + dir +
                                        "/prod.json: No such file or directory"));

  auto [c2, folder] = LoadConfig(dir);
  ASSERT_TRUE(folder);
  EXPECT_THAT(folder.Text(), HasSubstr("cannot read the configuration " + dir + ": Is a directory"));

  std::ofstream(dir + "/bad.json") << "{\n  \"resource\": {,\n}";
  auto [c3, bad] = LoadConfig(dir + "/bad.json");
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Text(), HasSubstr(dir + "/bad.json: line 2, column 16: "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace driver
