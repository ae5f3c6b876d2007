#pragma once
// The operation sets that cross the plugin boundary: ResourceProvider (what the RPC service
// "Plugin" calls and the schema framework's Provider implements), ResourceProvisioner, and
// the host callbacks UIInput and UIOutput, with the small records they list and pass.
//
// Records are passed through shared pointers, each possibly null (absent). Every call on a
// served provider runs on its own thread, so implementations of ResourceProvider must allow
// overlapping calls (Stop in particular arrives while other calls run).

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/instance.h"
#include "core/resource_config.h"

namespace core {

// A resource type the provider offers.
struct ResourceType {
  std::string Name;         // e.g. "logentries_log"
  bool Importable = false;  // supports ImportState
  friend bool operator==(const ResourceType&, const ResourceType&) = default;
};

// A data source type the provider offers.
struct DataSource {
  std::string Name;
  friend bool operator==(const DataSource&, const DataSource&) = default;
};

// One question to the user.
struct InputOpts {
  std::string Id;           // identifies the question
  std::string Query;        // the question shown
  std::string Description;  // longer help text
  std::string Default;      // the answer offered when the user gives none
  friend bool operator==(const InputOpts&, const InputOpts&) = default;
};

// Warnings and errors of a validation; an operation that checks user input reports every
// problem it finds.
struct ValidateResult {
  std::vector<std::string> warnings;
  std::vector<base::Error> errors;
};

// Asks the user questions (served by the host).
class UIInput {
 public:
  virtual ~UIInput() = default;
  // The answer, or an error (with an empty answer).
  virtual base::Result<std::string> Input(const InputOpts& opts) = 0;
};
using UIInputPtr = std::shared_ptr<UIInput>;

// Shows output to the user (served by the host).
class UIOutput {
 public:
  virtual ~UIOutput() = default;
  virtual void Output(const std::string& text) = 0;
};
using UIOutputPtr = std::shared_ptr<UIOutput>;

class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;

  // Asks the user, through `input`, for settings missing from `config`; the completed config.
  virtual base::Result<ResourceConfigPtr> Input(const UIInputPtr& input,
                                                const ResourceConfigPtr& config) = 0;
  // Checks the provider's own settings.
  virtual ValidateResult Validate(const ResourceConfigPtr& config) = 0;
  // Checks the configuration of one resource of type `type`.
  virtual ValidateResult ValidateResource(const std::string& type,
                                          const ResourceConfigPtr& config) = 0;
  // Configures the provider from its settings.
  virtual base::Error Configure(const ResourceConfigPtr& config) = 0;
  // The resource types offered.
  virtual std::vector<ResourceType> Resources() = 0;
  // Asks running operations to stop.
  virtual base::Error Stop() = 0;

  // Applies `diff` to the instance; the new state (possibly partial, beside an error).
  virtual base::Result<InstanceStatePtr> Apply(const InstanceInfoPtr& info,
                                               const InstanceStatePtr& state,
                                               const InstanceDiffPtr& diff) = 0;
  // Plans the change from `state` to `config`; absent diff: no change.
  virtual base::Result<InstanceDiffPtr> Diff(const InstanceInfoPtr& info,
                                             const InstanceStatePtr& state,
                                             const ResourceConfigPtr& config) = 0;
  // Reads the remote object again; absent state: it no longer exists.
  virtual base::Result<InstanceStatePtr> Refresh(const InstanceInfoPtr& info,
                                                 const InstanceStatePtr& state) = 0;
  // Imports the remote object with the given id.
  virtual base::Result<std::vector<InstanceStatePtr>> ImportState(const InstanceInfoPtr& info,
                                                                  const std::string& id) = 0;

  // Checks the configuration of one data source of type `type`.
  virtual ValidateResult ValidateDataSource(const std::string& type,
                                            const ResourceConfigPtr& config) = 0;
  // Plans the read of a data source.
  virtual base::Result<InstanceDiffPtr> ReadDataDiff(const InstanceInfoPtr& info,
                                                     const ResourceConfigPtr& config) = 0;
  // Reads a data source; its state.
  virtual base::Result<InstanceStatePtr> ReadDataApply(const InstanceInfoPtr& info,
                                                       const InstanceDiffPtr& diff) = 0;
  // The data source types offered.
  virtual std::vector<DataSource> DataSources() = 0;
};
using ResourceProviderPtr = std::shared_ptr<ResourceProvider>;

class ResourceProvisioner {
 public:
  virtual ~ResourceProvisioner() = default;

  virtual ValidateResult Validate(const ResourceConfigPtr& config) = 0;
  // Runs the provisioner against the instance, writing its output to `output`.
  virtual base::Error Apply(const UIOutputPtr& output, const InstanceStatePtr& state,
                            const ResourceConfigPtr& config) = 0;
  virtual base::Error Stop() = 0;
};
using ResourceProvisionerPtr = std::shared_ptr<ResourceProvisioner>;

}  // namespace core
