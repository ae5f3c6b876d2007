/*
 * Turns a connection into typed stubs: Dispense opens the kind by name, and the matching plugin
 * class's Client wraps the resulting RPC client together with the connection's broker.
 */
#include "plugin/host.h"

#include "plugin/plugin_kinds.h"
#include "plugin/serve.h"

namespace plugin {

base::Result<std::shared_ptr<ResourceProvider>> DispenseProvider(
    pluginhost::HostConnection& conn) {
  auto [client, err] = conn.Dispense("provider");
  // On failure the pointer is null and the error is passed on unchanged, so check the error before
  // using the stub.
  if (err) return {nullptr, err};
  return {ResourceProviderPlugin::Client(conn.broker(), client), base::Error()};
}

base::Result<std::shared_ptr<ResourceProvisioner>> DispenseProvisioner(
    pluginhost::HostConnection& conn) {
  auto [client, err] = conn.Dispense("provisioner");
  if (err) return {nullptr, err};
  return {ResourceProvisionerPlugin::Client(conn.broker(), client), base::Error()};
}

pluginhost::HostOptions HostOptionsFor(const std::string& path, int min_port, int max_port) {
  pluginhost::HostOptions opts;
  opts.launch.path = path;
  opts.handshake = Handshake();
  opts.min_port = min_port;
  opts.max_port = max_port;
  return opts;
}

}  // namespace plugin
