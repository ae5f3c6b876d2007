#pragma once
// The two plugin kinds this program registers: "provider" (ResourceProviderPlugin) and
// "provisioner" (ResourceProvisionerPlugin). Server makes the object for one dispense; Client
// makes the host's stub for a dispensed stream. Both may be called from any thread.

#include <functional>
#include <memory>

#include "core/resource_provider.h"
#include "pluginhost/mux_broker.h"
#include "pluginhost/plugin.h"
#include "plugin/resource_provider.h"
#include "plugin/resource_provisioner.h"
#include "rpc/client.h"

namespace plugin {

using ProviderFunc = std::function<core::ResourceProviderPtr()>;
using ProvisionerFunc = std::function<core::ResourceProvisionerPtr()>;

// Dispensing "provisioner" when this program has no provisioner.
extern const char kNoProvisionerText[];

class ResourceProviderPlugin final : public pluginhost::Plugin {
 public:
  explicit ResourceProviderPlugin(ProviderFunc f) : F(std::move(f)) {}
  // Calls F once per dispense; never fails.
  base::Result<rpc::Service> Server(const std::shared_ptr<pluginhost::MuxBroker>& broker) override;
  static std::shared_ptr<ResourceProvider> Client(std::shared_ptr<pluginhost::MuxBroker> broker,
                                                  std::shared_ptr<rpc::Client> client);
  const ProviderFunc F;
};

class ResourceProvisionerPlugin final : public pluginhost::Plugin {
 public:
  explicit ResourceProvisionerPlugin(ProvisionerFunc f) : F(std::move(f)) {}
  // Fails with kNoProvisionerText when F is absent.
  base::Result<rpc::Service> Server(const std::shared_ptr<pluginhost::MuxBroker>& broker) override;
  static std::shared_ptr<ResourceProvisioner> Client(
      std::shared_ptr<pluginhost::MuxBroker> broker, std::shared_ptr<rpc::Client> client);
  const ProvisionerFunc F;
};

}  // namespace plugin
