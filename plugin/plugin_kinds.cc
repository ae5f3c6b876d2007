/*
 * Connects each plugin kind to both ends of a connection. Server calls the factory F, then wraps
 * what it made, with the broker, in a server object that becomes an RPC service. Client builds the
 * host's stub from the same broker and an RPC client.
 */
#include "plugin/plugin_kinds.h"

#include "plugin/resource_provider_server.h"

namespace plugin {

const char kNoProvisionerText[] = "this plugin does not provide a provisioner";

base::Result<rpc::Service> ResourceProviderPlugin::Server(
    const std::shared_ptr<pluginhost::MuxBroker>& broker) {
  // An unset factory and one that returns null both end in the error below. F runs on every Server
  // call.
  core::ResourceProviderPtr provider = F ? F() : nullptr;
  if (!provider) return {rpc::Service(), base::Error::New("the provider factory made no provider")};
  auto server = std::make_shared<ResourceProviderServer>(ResourceProviderServer{broker, provider});
  return {ResourceProviderService(std::move(server)), base::Error()};
}

std::shared_ptr<ResourceProvider> ResourceProviderPlugin::Client(
    std::shared_ptr<pluginhost::MuxBroker> broker, std::shared_ptr<rpc::Client> client) {
  return std::make_shared<ResourceProvider>(std::move(broker), std::move(client));
}

base::Result<rpc::Service> ResourceProvisionerPlugin::Server(
    const std::shared_ptr<pluginhost::MuxBroker>& broker) {
  // Unlike the provider kind, an unset factory has its own message here, distinct from a factory
  // that returned null.
  if (!F) return {rpc::Service(), base::Error::New(kNoProvisionerText)};
  core::ResourceProvisionerPtr provisioner = F();
  if (!provisioner) {
    return {rpc::Service(), base::Error::New("the provisioner factory made no provisioner")};
  }
  auto server =
      std::make_shared<ResourceProvisionerServer>(ResourceProvisionerServer{broker, provisioner});
  return {ResourceProvisionerService(std::move(server)), base::Error()};
}

std::shared_ptr<ResourceProvisioner> ResourceProvisionerPlugin::Client(
    std::shared_ptr<pluginhost::MuxBroker> broker, std::shared_ptr<rpc::Client> client) {
  return std::make_shared<ResourceProvisioner>(std::move(broker), std::move(client));
}

}  // namespace plugin
