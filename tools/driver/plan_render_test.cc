/*
 * Checks the exact text and JSON that the plan renderers produce from hand-built change records.
 * Small builders make attribute diffs and wrap them in instance diffs. One shared list of changes
 * feeds both the text test and the JSON test, so an edit to that list has to be carried into both
 * expectations. The other tests build their own changes to cover hidden values, empty plans and
 * the counting of actions.
 */
#include "tools/driver/plan_render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace driver {
namespace {

// Sets only the two texts. A caller that needs a flag sets it through the returned pointer.
core::ResourceAttrDiffPtr Attr(std::string old_value, std::string new_value) {
  auto a = std::make_shared<core::ResourceAttrDiff>();
  a->Old = std::move(old_value);
  a->New = std::move(new_value);
  return a;
}

// The new text stays empty because it is not known yet; NewComputed tells this apart from a value
// that really becomes empty.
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

// One change of every kind, with computed, removed, forced and sensitive attributes.
std::vector<PlannedChange> EveryKindOfChange() {
  // Hidden because the diff carries the flag. The log token in the same list has no flag, so it is
  // hidden by its type and key instead.
  auto secret = Attr("", "hunter2");
  secret->Sensitive = true;
  // Computed and forcing at once, so its line must show both the unknown marker and the
  // replacement note.
  auto forced = Computed("k1");
  forced->RequiresNew = true;
  // An empty new text alone would read as a change to ""; NewRemoved makes it render as removed.
  auto removed = Attr("old.log", "");
  removed->NewRemoved = true;
  // The kNoop entry is there to show that both outputs leave it out. The created instance has no
  // ID yet, hence its empty last field.
  return {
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
}

TEST(PlanRenderTest, RendersEveryKindOfChange) {
  const std::vector<PlannedChange> changes = EveryKindOfChange();
  // The longest key shown in a block sets the column of its values: logset_id in the first,
  // retention_period in the update. The id lines of the replacement and the creation are not in
  // their diffs. The unchanged name is listed for the replacement but not for the update. Two
  // creations are the replacement plus the new logset; two deletions are the replacement plus the
  // destroyed log.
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
      "      token:     (sensitive) -> (known after apply)\n"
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
      "      secret:   (sensitive)\n"
      "\n"
      "Changes planned: 2 to create, 1 to update, 2 to delete.\n";
  EXPECT_EQ(RenderPlan(changes), want);
}

TEST(PlanRenderTest, SensitiveValuesAreHiddenOnBothSides) {
  auto key = Attr("old-secret", "new-secret");
  key->Sensitive = true;
  const std::string text =
      RenderPlan({{"t.x", Action::kUpdate, DiffOf({{"key", key}}), "X"}});
  // Both values end in secret, so a quoted print of either one would contain this text.
  EXPECT_EQ(text.find("secret\""), std::string::npos) << text;
  EXPECT_NE(text.find("key: (sensitive) -> (sensitive)"), std::string::npos) << text;
}

// Log tokens are account secrets although the provider's schema does not mark them: a
// replacement shows neither the old token nor the new one.
TEST(PlanRenderTest, LogTokensAreHiddenInEveryKindOfChange) {
  struct Case {
    Action action;
    core::ResourceAttrDiffPtr token;
    const char* want;
  };
  // The second case has equal old and new texts, so a single hidden value is expected instead of
  // an arrow.
  const Case cases[] = {
      {Action::kReplace, Computed("tok-3f9a"), "token:     (sensitive) -> (known after apply)"},
      {Action::kReplace, Attr("tok-3f9a", "tok-3f9a"), "token:     (sensitive)"},
      {Action::kUpdate, Attr("tok-3f9a", "tok-77b1"), "token: (sensitive) -> (sensitive)"},
      {Action::kCreate, Attr("", "tok-77b1"), "token:     (sensitive)"},
  };
  for (const Case& c : cases) {
    auto logset = Attr("k1", "k2");
    logset->RequiresNew = true;
    core::AttrDiffs attrs = {{"token", c.token}};
    // The replace and create cases also show logset_id, which is longer than token and widens the
    // column. That is why their expected texts have extra spaces and the update's has one.
    if (c.action != Action::kUpdate) attrs["logset_id"] = logset;
    const std::string text = RenderPlan({{"logentries_log.web", c.action, DiffOf(attrs), "L1"}});
    // Every token in the table starts with this prefix, so one search covers the old and the new
    // value.
    EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  // The same attribute name of another type is not a secret.
  const std::string other =
      RenderPlan({{"logentries_logset.app", Action::kCreate, DiffOf({{"token", Attr("", "tok-1")}}), ""}});
  EXPECT_NE(other.find("token: \"tok-1\""), std::string::npos) << other;
}

TEST(PlanRenderTest, JsonGivesEachAttributeBeforeAndAfter) {
  const std::vector<PlannedChange> changes = EveryKindOfChange();
  // Comparing parsed documents leaves spacing and the order of object keys out of the check.
  const auto doc = nlohmann::json::parse(RenderPlanJson(changes));
  // A created attribute has a null before, although the diff's old text is "". The computed token
  // keeps after_unknown but has neither before nor after.
  const auto want = nlohmann::json::parse(R"({
    "changes": [
      {"address": "logentries_log.api", "action": "replace", "id": "L1", "attributes": {
         "logset_id": {"before": "k1", "after": null, "after_unknown": true, "forces_replacement": true},
         "name": {"before": "api", "after": "api"},
         "token": {"sensitive": true, "after_unknown": true}}},
      {"address": "logentries_log.old", "action": "delete", "id": "L9", "attributes": {}},
      {"address": "logentries_log.web", "action": "update", "id": "L2", "attributes": {
         "filename": {"before": "old.log", "after": null, "removed": true},
         "retention_period": {"before": "1M", "after": "2W"}}},
      {"address": "logentries_logset.app", "action": "create", "attributes": {
         "location": {"before": null, "after": "eu \"west\""},
         "name": {"before": null, "after": "app"},
         "secret": {"sensitive": true}}}],
    "summary": {"create": 2, "update": 1, "delete": 2}})");
  EXPECT_EQ(doc, want) << doc.dump(2);
  // An empty plan must still carry the changes array; a missing key would read as null and fail
  // here.
  EXPECT_EQ(nlohmann::json::parse(RenderPlanJson({}))["changes"], nlohmann::json::array());
}

TEST(PlanRenderTest, NothingToDoSaysSo) {
  EXPECT_EQ(RenderPlan({}), std::string(kNoChanges) + "\n");
  // A list holding only kNoop changes must render like an empty one, without legend or summary.
  EXPECT_EQ(RenderPlan({{"t.x", Action::kNoop, nullptr, "X"}}), std::string(kNoChanges) + "\n");
}

TEST(PlanRenderTest, SummariesCountReplacementsTwice) {
  const std::vector<PlannedChange> changes = {
      {"a", Action::kReplace, nullptr, ""}, {"b", Action::kCreate, nullptr, ""},
      {"c", Action::kUpdate, nullptr, ""},  {"d", Action::kDestroy, nullptr, ""},
      {"e", Action::kRead, nullptr, ""},    {"f", Action::kNoop, nullptr, ""},
  };
  // Created is a plus b, updated is c, deleted is a plus d; the read and the no-op count nowhere.
  const Counts c = CountPlan(changes);
  EXPECT_EQ(PlanSummary(c), "Changes planned: 2 to create, 1 to update, 2 to delete.");
  EXPECT_EQ(ApplySummary(c), "Applied: 2 created, 1 updated, 2 deleted.");
}

}  // namespace
}  // namespace driver
