/*
 * Checks the three render functions against one small state built in memory, so no file or backend
 * is involved. SampleState supplies the same three instances to both tests: one pair that the
 * graph test also declares in its configuration, and one instance that exists only in the state.
 * The token values share a prefix, which lets a single search prove that no secret reached the
 * output.
 */
#include "tools/driver/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The ID and the attributes are set separately, so a test can store an instance whose attributes
// have no id.
StoredInstance Stored(Mode mode, std::string type, std::string name, std::string id,
                      std::map<std::string, std::string> attributes,
                      std::vector<std::string> depends_on = {}) {
  StoredInstance inst;
  inst.mode = mode;
  inst.type = std::move(type);
  inst.name = std::move(name);
  inst.depends_on = std::move(depends_on);
  inst.state = std::make_shared<core::InstanceState>();
  inst.state->ID = std::move(id);
  inst.state->Attributes = std::move(attributes);
  return inst;
}

StateFile SampleState() {
  StateFile state;
  state.serial = 7;
  state.lineage = "0123456789abcdef0123456789abcdef";
  state.Put(Stored(Mode::kManaged, "logentries_logset", "app", "S1", {{"id", "S1"}, {"name", "app"}}));
  state.Put(Stored(Mode::kManaged, "logentries_log", "web", "L1",
                   {{"id", "L1"}, {"logset_id", "S1"}, {"name", "web"}, {"token", "tok-9c2d"}},
                   {"logentries_logset.app"}));
  // Has no id attribute and is absent from the graph test's configuration, so it is the one drawn
  // dashed there.
  state.Put(Stored(Mode::kManaged, "logentries_log", "gone", "L2", {{"token", "tok-0a0a"}},
                   {"logentries_logset.app"}));
  return state;
}

TEST(InspectTest, ShowListsEveryInstanceWithSecretsHidden) {
  const std::string text = RenderState(SampleState());
  // The padding is part of the check: logset_id is the longest key, and the others are filled to
  // its 9 characters.
  EXPECT_THAT(text, HasSubstr("logentries_log.web:\n"
                              "  id        = \"L1\"\n"
                              "  logset_id = \"S1\"\n"
                              "  name      = \"web\"\n"
                              "  token     = (sensitive)\n"));
  EXPECT_THAT(text, HasSubstr("3 instances stored.\n"));
  EXPECT_THAT(text, Not(HasSubstr("tok-")));
  EXPECT_EQ(RenderState({}), "The state is empty.\n");

  const std::string json_text = RenderStateJson(SampleState());
  EXPECT_THAT(json_text, Not(HasSubstr("tok-")));
  const auto json = nlohmann::json::parse(json_text);
  EXPECT_EQ(json["serial"], 7);
  EXPECT_EQ(json["lineage"], "0123456789abcdef0123456789abcdef");
  // Stops the test here on a wrong count, since the index below must exist.
  ASSERT_EQ(json["instances"].size(), 3u);
  // Instances come out in address order: gone, web, then the logset, because the dot after
  // logentries_log sorts before the s of logentries_logset.
  const auto& web = json["instances"][1];
  EXPECT_EQ(web["address"], "logentries_log.web");
  // The token must be missing from the attributes altogether, not masked as in the text form; its
  // key appears only in the next list.
  EXPECT_EQ(web["attributes"], nlohmann::json::parse(R"({"id": "L1", "logset_id": "S1", "name": "web"})"));
  EXPECT_EQ(web["sensitive_attributes"], nlohmann::json::parse(R"(["token"])"));
  EXPECT_EQ(web["depends_on"], nlohmann::json::parse(R"(["logentries_logset.app"])"));
}

TEST(InspectTest, GraphJoinsTheConfigurationAndTheState) {
  auto [config, err] = ParseConfig(R"({
    "data": {"logentries_logset": {"ops": {"name": "ops"}}},
    "resource": {
      "logentries_logset": {"app": {"name": "app"}},
      "logentries_log": {"web": {"logset_id": "${logentries_logset.app.id}", "name": "web"},
                         "audit": {"logset_id": "${data.logentries_logset.ops.id}", "name": "a"}}},
    "output": {"token": {"value": "${logentries_log.web.token}"}}})");
  ASSERT_FALSE(err) << err.Text();
  // Compares the whole text, so order counts too: configured blocks, state-only instances,
  // outputs, then edges sorted by source. The edge from gone comes from its stored depends_on,
  // while the one from web comes from the logset_id expression. The output refers to web.token,
  // yet its edge ends at the block's address without the attribute.
  EXPECT_EQ(RenderGraph(config, SampleState()),
            "digraph le_host {\n"
            "  rankdir = \"RL\";\n"
            "  node [shape = \"box\"];\n"
            "  \"data.logentries_logset.ops\";\n"
            "  \"logentries_log.audit\";\n"
            "  \"logentries_log.web\";\n"
            "  \"logentries_logset.app\";\n"
            "  \"logentries_log.gone\" [style = \"dashed\", label = \"logentries_log.gone\\n(only in the state)\"];\n"
            "  \"output.token\" [shape = \"note\"];\n"
            "  \"logentries_log.audit\" -> \"data.logentries_logset.ops\";\n"
            "  \"logentries_log.gone\" -> \"logentries_logset.app\";\n"
            "  \"logentries_log.web\" -> \"logentries_logset.app\";\n"
            "  \"output.token\" -> \"logentries_log.web\";\n"
            "}\n");
}

}  // namespace
}  // namespace driver
