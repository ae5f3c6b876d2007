#pragma once
// The provisioner across the boundary. ResourceProvisionerServer serves one provisioner as
// the RPC service "Plugin" ("Plugin.Validate", "Plugin.Apply", "Plugin.Stop"; every call
// succeeds at the RPC level). ResourceProvisioner is the host's stub over a dispensed
// stream; its Apply serves the caller's UIOutput on a broker id as a task of the broker.
//
// All operations may be called from any thread.

#include <memory>

#include "core/resource_provider.h"
#include "pluginhost/mux_broker.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace plugin {

struct ResourceProvisionerServer {
  std::shared_ptr<pluginhost::MuxBroker> Broker;
  core::ResourceProvisionerPtr Provisioner;
};

rpc::Service ResourceProvisionerService(std::shared_ptr<ResourceProvisionerServer> server);

class ResourceProvisioner final : public core::ResourceProvisioner {
 public:
  ResourceProvisioner(std::shared_ptr<pluginhost::MuxBroker> broker,
                      std::shared_ptr<rpc::Client> client)
      : Broker(std::move(broker)), Client(std::move(client)) {}
  ~ResourceProvisioner() override { Close(); }

  core::ValidateResult Validate(const core::ResourceConfigPtr& config) override;
  base::Error Apply(const core::UIOutputPtr& output, const core::InstanceStatePtr& state,
                    const core::ResourceConfigPtr& config) override;
  base::Error Stop() override;

  base::Error Close() { return Client->Close(); }

  const std::shared_ptr<pluginhost::MuxBroker> Broker;
  const std::shared_ptr<rpc::Client> Client;
};

}  // namespace plugin
