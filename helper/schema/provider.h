#pragma once
// Provider: the schema framework's implementation of the operations the host calls. A provider
// package fills one with its settings schema, its resource and data-source definitions and a
// configure function; each host operation is dispatched to the definition named by the type,
// and the configured value (meta) is handed to every resource function.
//
// Fill the public fields once, before the provider is served; they are only read afterwards.
// Every operation may then be called from any thread, concurrently with the others: Stop in
// particular arrives while other calls run, and long-running resource functions watch
// StopContext() or Stopped(). Meta is replaced by Configure and SetMeta under a lock, and
// each operation works on its own copy of it.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/resource_provider.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/schema.h"

namespace schema {

// Turns the view of the configured settings into meta.
using ConfigureFunc = std::function<base::Result<std::any>(ResourceData& d)>;

class Provider : public core::ResourceProvider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  schemaMap Schema;                                              // the provider's settings
  std::map<std::string, std::shared_ptr<Resource>> ResourcesMap;    // managed resource types
  std::map<std::string, std::shared_ptr<Resource>> DataSourcesMap;  // data sources
  schema::ConfigureFunc ConfigureFunc;                           // may be empty
  std::function<base::Error()> MetaReset;                        // may be empty; TestReset only

  // ---- core::ResourceProvider ----
  base::Result<core::ResourceConfigPtr> Input(const core::UIInputPtr& input,
                                              const core::ResourceConfigPtr& config) override;
  core::ValidateResult Validate(const core::ResourceConfigPtr& config) override;
  core::ValidateResult ValidateResource(const std::string& type,
                                        const core::ResourceConfigPtr& config) override;
  base::Error Configure(const core::ResourceConfigPtr& config) override;
  std::vector<core::ResourceType> Resources() override;
  base::Error Stop() override;
  base::Result<core::InstanceStatePtr> Apply(const core::InstanceInfoPtr& info,
                                             const core::InstanceStatePtr& state,
                                             const core::InstanceDiffPtr& diff) override;
  base::Result<core::InstanceDiffPtr> Diff(const core::InstanceInfoPtr& info,
                                           const core::InstanceStatePtr& state,
                                           const core::ResourceConfigPtr& config) override;
  base::Result<core::InstanceStatePtr> Refresh(const core::InstanceInfoPtr& info,
                                               const core::InstanceStatePtr& state) override;
  base::Result<std::vector<core::InstanceStatePtr>> ImportState(const core::InstanceInfoPtr& info,
                                                                const std::string& id) override;
  core::ValidateResult ValidateDataSource(const std::string& type,
                                          const core::ResourceConfigPtr& config) override;
  base::Result<core::InstanceDiffPtr> ReadDataDiff(const core::InstanceInfoPtr& info,
                                                   const core::ResourceConfigPtr& config) override;
  base::Result<core::InstanceStatePtr> ReadDataApply(const core::InstanceInfoPtr& info,
                                                     const core::InstanceDiffPtr& diff) override;
  std::vector<core::DataSource> DataSources() override;

  // ---- For provider code and tests ----
  // The consistency check of the whole definition: a reserved setting name ends it at once;
  // faults of resources and data sources are gathered into one error list.
  base::Error InternalValidate() const;
  // The value of the last successful Configure (empty before).
  std::any Meta() const;
  void SetMeta(std::any meta);
  // Stopped once the host asked the provider to stop.
  std::stop_token StopContext();
  bool Stopped();
  // A live stop signal again, then MetaReset when present.
  base::Error TestReset();

 private:
  // The definitions by type name; null when the name is unknown.
  std::shared_ptr<Resource> resource(const core::InstanceInfoPtr& info) const;
  std::shared_ptr<Resource> dataSource(const core::InstanceInfoPtr& info) const;
  void ensureStopSource();

  mutable std::mutex metaMu_;
  std::any meta_;

  std::mutex stopMu_;
  std::stop_source stopSource_{std::nostopstate};
  std::once_flag stopOnce_;
};

}  // namespace schema
