#pragma once
// PlaceholderProvider: a provider with no resource types and no data sources, served by the
// entry point until the Logentries provider is linked in. Every operation on a type answers
// that the type is not supported; the rest succeed with nothing to report.
// Stateless; safe from any thread.

#include "core/resource_provider.h"

namespace plugin {

class PlaceholderProvider final : public core::ResourceProvider {
 public:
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
  base::Result<std::vector<core::InstanceStatePtr>> ImportState(
      const core::InstanceInfoPtr& info, const std::string& id) override;
  core::ValidateResult ValidateDataSource(const std::string& type,
                                          const core::ResourceConfigPtr& config) override;
  base::Result<core::InstanceDiffPtr> ReadDataDiff(const core::InstanceInfoPtr& info,
                                                   const core::ResourceConfigPtr& config) override;
  base::Result<core::InstanceStatePtr> ReadDataApply(const core::InstanceInfoPtr& info,
                                                     const core::InstanceDiffPtr& diff) override;
  std::vector<core::DataSource> DataSources() override;
};

}  // namespace plugin
