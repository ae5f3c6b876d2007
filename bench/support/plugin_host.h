#pragma once
// A plugin binary started by the plain host client (pluginhost::HostClient) with its provider
// dispensed, and the Google Benchmark loops of "Plugin.Resources" round trips.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "core/resource_provider.h"
#include "plugin/resource_provider.h"
#include "pluginhost/host_client.h"

namespace bench {

// Owns the plugin process and the provider's client; Stop (or the destructor) ends both.
struct HostedProvider {
  std::unique_ptr<pluginhost::HostClient> host;
  std::shared_ptr<plugin::ResourceProvider> provider;

  // Closes the provider's client, then quits the plugin and waits for it to exit.
  void Stop();
};

// Starts the plugin at `binary` (no port range) and dispenses its provider. On an error the
// plugin is already ended.
base::Result<HostedProvider> LaunchProvider(const std::string& binary);

// One "Plugin.Resources" call per iteration, after 200 untimed calls that pay for the first
// page faults and threads of each side; counter `types`: the resource types of the last reply.
void ResourcesRoundTrips(benchmark::State& state, core::ResourceProvider& provider);

// The same round trips over a plugin that LaunchProvider starts and Stop ends; a failed launch
// skips the benchmark with its error.
void HostedResourcesRoundTrips(benchmark::State& state, const std::string& binary);

}  // namespace bench
