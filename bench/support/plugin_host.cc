/*
 * Launches a plugin, obtains its provider over the host's connection and times calls on it. Host
 * and provider travel together in a HostedProvider, and the provider is closed first because it
 * talks through the host.
 */
#include "bench/support/plugin_host.h"

#include "plugin/host.h"

namespace bench {

// The null checks let this run on an empty HostedProvider, such as the one returned with an error.
void HostedProvider::Stop() {
  if (provider) provider->Close();
  provider.reset();
  if (host) host->Stop();
}

base::Result<HostedProvider> LaunchProvider(const std::string& binary) {
  auto [host, err] = pluginhost::HostClient::Launch(plugin::HostOptionsFor(binary, 0, 0));
  if (err) return {{}, err};
  auto [provider, derr] = plugin::DispenseProvider(host->connection());
  // The plugin is already running at this point, so it has to be stopped before the error is
  // returned.
  if (derr) {
    host->Stop();
    return {{}, derr};
  }
  return {{std::move(host), std::move(provider)}, {}};
}

void ResourcesRoundTrips(benchmark::State& state, core::ResourceProvider& provider) {
  // Declared outside the loop so that the last count is still there for the counter.
  size_t types = 0;
  for (int i = 0; i < 200; ++i) provider.Resources();
  for (auto _ : state) {
    types = provider.Resources().size();
    benchmark::DoNotOptimize(types);
  }
  state.counters["types"] = static_cast<double>(types);
}

void HostedResourcesRoundTrips(benchmark::State& state, const std::string& binary) {
  auto [hosted, err] = LaunchProvider(binary);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  ResourcesRoundTrips(state, *hosted.provider);
  hosted.Stop();
}

}  // namespace bench
