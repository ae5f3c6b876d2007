#pragma once
// ResourceProvider (host side): the provider operations over an RPC client on a dispensed
// stream. An RPC-level failure becomes the operation's error (for the validations a
// one-element error list; for Resources and DataSources it is dropped and the list is
// empty); an Error in the reply becomes a BasicError.
//
// Input reserves a broker id, serves the caller's UIInput on it as a task of the broker, and
// sends the id; the plugin dials it while the call runs.
//
// All operations may be called from any thread, concurrently. Close closes the client.

#include <memory>

#include "core/resource_provider.h"
#include "pluginhost/mux_broker.h"
#include "rpc/client.h"

namespace plugin {

class ResourceProvider final : public core::ResourceProvider {
 public:
  ResourceProvider(std::shared_ptr<pluginhost::MuxBroker> broker,
                   std::shared_ptr<rpc::Client> client)
      : Broker(std::move(broker)), Client(std::move(client)) {}
  ~ResourceProvider() override { Close(); }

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

  base::Error Close() { return Client->Close(); }

  const std::shared_ptr<pluginhost::MuxBroker> Broker;
  const std::shared_ptr<rpc::Client> Client;
};

}  // namespace plugin
