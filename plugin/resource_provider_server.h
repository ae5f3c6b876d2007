#pragma once
// ResourceProviderServer: one provider object served as the RPC service "Plugin" on the
// stream of one dispense. Every operation succeeds at the RPC level; the provider's outcome
// (values and errors) travels inside the reply. The arguments are passed on as decoded.
//
// Calls run on their own threads and may overlap; the provider must allow that. The server
// (and so the provider) lives as long as the service made from it.

#include <memory>

#include "core/resource_provider.h"
#include "pluginhost/mux_broker.h"
#include "rpc/server.h"

namespace plugin {

struct ResourceProviderServer {
  std::shared_ptr<pluginhost::MuxBroker> Broker;  // for the Input callback to the host
  core::ResourceProviderPtr Provider;
};

// The fourteen "Plugin.*" operations over server.
rpc::Service ResourceProviderService(std::shared_ptr<ResourceProviderServer> server);

}  // namespace plugin
