#pragma once
// A plan saved by `plan --out FILE`, for `apply FILE` to carry out exactly that plan:
//
//   {"le-host-plan": 1, "lineage": L, "serial": N, "refresh": true,
//    "config_path": "prod.json", "state_path": "prod.state.json" (empty: the default),
//    "configuration": "<the configuration's text>", "targets": ["logentries_log.web"],
//    "changes": <the plan as RenderPlanJson>}
//
// "targets" holds the --target addresses the plan was limited to; a file without them (as
// written before they were kept) is a plan of the whole configuration.
//
// The file holds the configuration, account key included when it is written there, so it is
// created readable by its owner only. Apply refuses it when the state's lineage or serial
// is no longer the one the plan was made from, or when the plan made again from the saved
// configuration differs from the saved one. Plain records; any thread.

#include <string>
#include <vector>

#include "base/error.h"

namespace driver {

struct SavedPlan {
  std::string lineage;
  int64_t serial = 0;
  bool refresh = true;
  std::string config_path, state_path;
  std::string configuration;  // the configuration's text
  std::string changes;        // RenderPlanJson's text
  std::vector<std::string> targets;  // --target; empty: the whole configuration
};

base::Error WriteSavedPlan(const std::string& path, const SavedPlan& plan);
base::Result<SavedPlan> ReadSavedPlan(const std::string& path);

}  // namespace driver
