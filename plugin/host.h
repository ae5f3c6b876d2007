#pragma once
// The host's typed view of a connected plugin: dispense "provider" or "provisioner" and get
// the stub that implements the operation set over the dispensed stream. Built on
// pluginhost/host_client.h; callable from any thread.

#include <memory>

#include "base/error.h"
#include "plugin/resource_provider.h"
#include "plugin/resource_provisioner.h"
#include "pluginhost/host_client.h"

namespace plugin {

base::Result<std::shared_ptr<ResourceProvider>> DispenseProvider(pluginhost::HostConnection& conn);
base::Result<std::shared_ptr<ResourceProvisioner>> DispenseProvisioner(
    pluginhost::HostConnection& conn);

// Host options for this plugin's handshake, with the given binary and port range.
pluginhost::HostOptions HostOptionsFor(const std::string& path, int min_port, int max_port);

}  // namespace plugin
