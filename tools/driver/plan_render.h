#pragma once
// The planned changes of one run and their human rendering: a legend of the symbols used,
// one block per instance that changes, and the summary line.
//
//   Symbols:
//     + create
//   -/+ replace (destroy, then create)
//
//   Planned changes:
//
//   -/+ logentries_log.web
//         id:        "k1" -> (known after apply)
//         logset_id: "k2" -> (known after apply) # forces replacement
//         name:      "web"
//
//     + logentries_logset.app
//         id:       (known after apply)
//         location: "nonlocation"
//         name:     "app"
//
//   Changes planned: 2 to create, 0 to update, 1 to delete.
//
// Values are quoted with escapes, computed ones show as "(known after apply)", sensitive ones
// (marked so by the provider's diff, or secrets by IsSensitive) as "(sensitive)"; an update
// lists only the attributes that change. Pure functions over plain records.

#include <string>
#include <string_view>
#include <vector>

#include "core/instance.h"

namespace driver {

enum class Action { kNoop, kCreate, kUpdate, kReplace, kDestroy, kRead };

struct PlannedChange {
  std::string address;
  Action action = Action::kNoop;
  core::InstanceDiffPtr diff;  // the provider's diff; null for destroy and read
  std::string id;              // the existing instance's ID (update, replace, destroy)
};

inline constexpr char kSensitive[] = "(sensitive)";

// Whether an attribute of a resource or data source type (or, with the type "provider", a
// provider setting) holds a secret: a log's token, the account key.
bool IsSensitive(std::string_view type, std::string_view key);
// The type part of an instance's address ("TYPE.NAME" or "data.TYPE.NAME").
std::string_view TypeOf(std::string_view address);

struct Counts {
  int added = 0, changed = 0, destroyed = 0;
};

// What the plan adds, changes and destroys (a replacement adds one and destroys one).
Counts CountPlan(const std::vector<PlannedChange>& changes);

// The rendering of the changes, ending with the summary line; "No changes: the stored state
// matches the configuration." when no change does anything.
std::string RenderPlan(const std::vector<PlannedChange>& changes);

// The changes as one JSON document, for programs:
//   {"changes": [{"address": A, "action": "create"|"update"|"replace"|"delete"|"read",
//                 "id": the existing instance's ID (not for create),
//                 "attributes": {KEY: {"before": TEXT|null, "after": TEXT|null,
//                                      "after_unknown": true, "removed": true,
//                                      "forces_replacement": true, "sensitive": true}}}],
//    "summary": {"create": N, "update": N, "delete": N}}
// Flags are present only when true; a sensitive attribute carries no values at all. Changes
// that do nothing are left out. One line, ending in a line feed.
std::string RenderPlanJson(const std::vector<PlannedChange>& changes);

// "Changes planned: N to create, N to update, N to delete."
std::string PlanSummary(const Counts& c);
// "Applied: N created, N updated, N deleted."
std::string ApplySummary(const Counts& c);

inline constexpr char kNoChanges[] = "No changes: the stored state matches the configuration.";

}  // namespace driver
