#pragma once
// Engine: plans and carries out changes of a configuration against a provider (the stub of
// a plugin process, or any core::ResourceProvider), keeping a StateFile.
//
//   Prepare   the provider's Validate and Configure, then ValidateResource and
//             ValidateDataSource for every block with its references standing as unknown
//             values; every problem is printed, any error fails.
//   MakePlan  in dependency order: data sources read (when their configuration is known),
//             Diff for each resource over its stored state, up to the parallelism at once;
//             instances in the state but not in the configuration are planned for
//             destruction. Writes nothing. The plan and its error are those of planning one
//             block at a time.
//   Apply     the plan's operations in an order that creates an instance before the ones
//             that refer to it and destroys one after the ones that referred to it; the
//             configuration is resolved again with the values now known, and the diff
//             computed again must match the planned one. A failure stops what depends on
//             the failed instance; everything else goes on. Each operation's result is
//             recorded as it finishes, with whatever state the provider returned (also
//             beside an error); when recording fails, no further operation starts.
//   Refresh   reads every stored resource again, up to the parallelism at once; ones that
//             are gone leave the state. The results are taken (printed, stored, recorded) in
//             the state's order, so the output, the state and the records are those of one
//             read at a time.
//   Reread    the same before a plan, quietly: what changed outside the driver is returned
//             (and recorded, when a record function is given) instead of printed per
//             instance.
//   MakeDestroyPlan  destruction of every stored resource.
//
// The engine is called from one thread, which starts helper threads of its own for work done
// at once and ends them before the call returns; Interrupt and Stop may be called from any
// other thread while it runs. Interrupt lets no further operation begin (the running one
// finishes); Stop does that and also asks the provider to stop.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/resource_provider.h"
#include "tools/driver/config.h"
#include "tools/driver/output.h"
#include "tools/driver/plan_render.h"
#include "tools/driver/references.h"
#include "tools/driver/state_file.h"

namespace driver {

// What a plan knows of one instance's values.
struct PlannedValues {
  bool all_unknown = false;  // a data source read only during apply
  bool exists = false;       // false: a data source that found nothing
  bool changing = false;     // attributes missing from the map are not known yet
  bool id_unknown = false;
  std::string id;
  std::map<std::string, std::string> attributes;  // UnknownValue marks unknown values
};

struct Plan {
  std::vector<PlannedChange> changes;  // sorted by address
  Graph dependencies;                  // of the configuration's blocks
  std::map<std::string, PlannedValues> values;
  std::map<std::string, core::InstanceStatePtr> data_read;  // data sources read while planning

  const PlannedChange* Find(const std::string& address) const;  // changes are sorted
};

// Records durably the instance at `address` as it now stands in the state (there or gone).
// Apply's workers call it at once from several threads, each with a state of its own holding
// just that instance, so that one slow record does not hold up the other operations.
using RecordFunc = std::function<base::Error(const StateFile&, const std::string& address)>;

// A stored instance that the service no longer holds as it was stored.
struct Drift {
  std::string address;
  bool gone = false;  // deleted outside the driver
  // Attributes whose value changed: key -> {stored, now}; "" stands for absent.
  std::map<std::string, std::pair<std::string, std::string>> changed;
};

// "Changes made outside le-host since it last saw them:" and one entry per drift, sensitive
// values hidden; empty when there is none.
std::string RenderDrift(const std::vector<Drift>& drift);

class Engine {
 public:
  Engine(core::ResourceProvider& provider, Output& out) : provider_(provider), out_(out) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Error Prepare(const Config& config);
  base::Result<Plan> MakePlan(const Config& config, const StateFile& state);
  base::Result<Plan> MakeDestroyPlan(const StateFile& state);
  // Carries out the plan; `state` is updated as operations finish and each change recorded
  // with `record`; `done` counts what succeeded. Prints each operation's progress and every
  // error. A failed record ends the apply with that error once the running operation is done.
  base::Error Apply(const Config& config, const Plan& plan, StateFile& state,
                    const RecordFunc& record, Counts& done);
  // Reads the stored objects again; with targets, only those and what they depend on.
  base::Error Refresh(StateFile& state, const RecordFunc& record,
                      const std::vector<std::string>& targets = {});
  // Adopts the existing remote object `id` as the configured resource at `address`: the
  // provider's import, then a read of the whole object; recorded like an operation.
  base::Error Import(const Config& config, const std::string& address, const std::string& id,
                     StateFile& state, const RecordFunc& record);
  // `record` may be null (a plan, which writes nothing).
  base::Result<std::vector<Drift>> Reread(StateFile& state, const RecordFunc* record);

  // Independent operations carried out at once by Apply, and blocks planned at once by
  // MakePlan (at least 1; the default). Every
  // `interval` each operation still running is reported ("ADDR: still creating… 20s").
  void SetParallelism(int n) { parallelism_ = n; }
  // Prepare lets the provider ask for settings that are missing (its input step) through
  // `input`; without one, a missing setting is an error of the provider's validation.
  void SetInput(core::UIInputPtr input) { input_ = std::move(input); }
  void SetProgressInterval(std::chrono::milliseconds interval) { progress_interval_ = interval; }
  // Asked after an operation fails: an error when the provider itself is gone (its plugin
  // ended). Apply then starts nothing more and ends with that error alone, instead of one
  // broken-connection error per remaining operation.
  void SetLivenessCheck(std::function<base::Error()> check) { liveness_ = std::move(check); }

  void Interrupt();
  void Stop();
  bool interrupted() const { return interrupted_; }

 private:
  struct Operation;
  static std::string NotFoundHint(const Operation& op, const base::Error& err);
  // The stored resources (data sources left out), in the state's order.
  static std::vector<StoredInstance> Managed(const StateFile& state);
  // Reads `instances` again, up to the parallelism at once and none once interrupted, and
  // hands each result to `take` on this thread in their order (see ReadInOrder); how many
  // were taken.
  using TakeRead = std::function<bool(size_t, base::Result<core::InstanceStatePtr>&)>;
  size_t ReadAgain(const std::vector<StoredInstance>& instances, const TakeRead& take);
  base::Result<std::vector<Operation>> Schedule(const Plan& plan, const StateFile& state);
  // `block` is the operation's configuration block; null for the destruction of one that is
  // no longer configured.
  base::Error RunOperation(const Operation& op, const Block* block, const Plan& plan,
                           StateFile& state, std::map<std::string, PlannedValues>& values,
                           Counts& done, std::unique_lock<std::mutex>& lock);

  core::ResourceProvider& provider_;
  Output& out_;
  std::atomic<bool> interrupted_{false};
  int parallelism_ = 1;
  std::function<base::Error()> liveness_;
  core::UIInputPtr input_;
  std::chrono::milliseconds progress_interval_ = std::chrono::seconds(10);
};

}  // namespace driver
