#include "tools/driver/plan_render.h"

#include <gtest/gtest.h>

namespace driver {
namespace {

core::ResourceAttrDiffPtr Attr(std::string old_value, std::string new_value) {
  auto a = std::make_shared<core::ResourceAttrDiff>();
  a->Old = std::move(old_value);
  a->New = std::move(new_value);
  return a;
}

core::ResourceAttrDiffPtr Computed(std::string old_value = "") {
  auto a = Attr(std::move(old_value), "");
  a->NewComputed = true;
  return a;
}

core::InstanceDiffPtr DiffOf(core::AttrDiffs attrs) {
  auto d = std::make_shared<core::InstanceDiff>();
  d->Attributes = std::move(attrs);
  return d;
}

TEST(PlanRenderTest, RendersEveryKindOfChange) {
  auto secret = Attr("", "hunter2");
  secret->Sensitive = true;
  auto forced = Computed("k1");
  forced->RequiresNew = true;
  auto removed = Attr("old.log", "");
  removed->NewRemoved = true;

  const std::vector<PlannedChange> changes = {
      {"logentries_log.api", Action::kReplace,
       DiffOf({{"logset_id", forced}, {"name", Attr("api", "api")}, {"token", Computed("t1")}}),
       "L1"},
      {"logentries_log.old", Action::kDestroy, nullptr, "L9"},
      {"logentries_log.same", Action::kNoop, nullptr, "L5"},
      {"logentries_log.web", Action::kUpdate,
       DiffOf({{"filename", removed},
               {"name", Attr("web", "web")},
               {"retention_period", Attr("1M", "2W")}}),
       "L2"},
      {"logentries_logset.app", Action::kCreate,
       DiffOf({{"location", Attr("", "eu \"west\"")}, {"name", Attr("", "app")}, {"secret", secret}}),
       ""},
  };
  const std::string want =
      "Symbols:\n"
      "  + create\n"
      "  ~ update in place\n"
      "-/+ replace (destroy, then create)\n"
      "  - destroy\n"
      "\n"
      "Planned changes:\n"
      "\n"
      "-/+ logentries_log.api\n"
      "      id:        \"L1\" -> (known after apply)\n"
      "      logset_id: \"k1\" -> (known after apply) # forces replacement\n"
      "      name:      \"api\"\n"
      "      token:     \"t1\" -> (known after apply)\n"
      "\n"
      "  - logentries_log.old\n"
      "      id: \"L9\"\n"
      "\n"
      "  ~ logentries_log.web\n"
      "      filename:         \"old.log\" -> (removed)\n"
      "      retention_period: \"1M\" -> \"2W\"\n"
      "\n"
      "  + logentries_logset.app\n"
      "      id:       (known after apply)\n"
      "      location: \"eu \\\"west\\\"\"\n"
      "      name:     \"app\"\n"
      "      secret:   (sensitive value)\n"
      "\n"
      "Changes planned: 2 to create, 1 to update, 2 to delete.\n";
  EXPECT_EQ(RenderPlan(changes), want);
}

TEST(PlanRenderTest, SensitiveValuesAreHiddenOnBothSides) {
  auto key = Attr("old-secret", "new-secret");
  key->Sensitive = true;
  const std::string text =
      RenderPlan({{"t.x", Action::kUpdate, DiffOf({{"key", key}}), "X"}});
  EXPECT_EQ(text.find("secret\""), std::string::npos) << text;
  EXPECT_NE(text.find("key: (sensitive value) -> (sensitive value)"), std::string::npos) << text;
}

TEST(PlanRenderTest, NothingToDoSaysSo) {
  EXPECT_EQ(RenderPlan({}), std::string(kNoChanges) + "\n");
  EXPECT_EQ(RenderPlan({{"t.x", Action::kNoop, nullptr, "X"}}), std::string(kNoChanges) + "\n");
}

TEST(PlanRenderTest, SummariesCountReplacementsTwice) {
  const std::vector<PlannedChange> changes = {
      {"a", Action::kReplace, nullptr, ""}, {"b", Action::kCreate, nullptr, ""},
      {"c", Action::kUpdate, nullptr, ""},  {"d", Action::kDestroy, nullptr, ""},
      {"e", Action::kRead, nullptr, ""},    {"f", Action::kNoop, nullptr, ""},
  };
  const Counts c = CountPlan(changes);
  EXPECT_EQ(PlanSummary(c), "Changes planned: 2 to create, 1 to update, 2 to delete.");
  EXPECT_EQ(ApplySummary(c), "Applied: 2 created, 1 updated, 2 deleted.");
}

}  // namespace
}  // namespace driver
