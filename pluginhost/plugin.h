#pragma once
// Plugin: one kind of object a plugin process can hand out ("provider", "provisioner"). On
// each dispense request the connection server asks the kind for a new object, wrapped as the
// RPC service that is then served under the name "Plugin" on a brokered stream.
//
// The host's counterpart of Server, the stub that calls such a service, is typed per kind
// and lives with the kind (plugin/), not in this operation set.
//
// Server may be called from any thread, once per dispense.

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/server.h"

namespace pluginhost {

class MuxBroker;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // A new object for one dispense, as the service to serve; `broker` is the connection's,
  // for the object's own callbacks to the host.
  virtual base::Result<rpc::Service> Server(const std::shared_ptr<MuxBroker>& broker) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;
using PluginSet = std::map<std::string, PluginPtr>;

}  // namespace pluginhost
