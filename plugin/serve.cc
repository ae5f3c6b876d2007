/*
 * Turns the two factories into a plugin configuration and runs it.
 */
#include "plugin/serve.h"

namespace plugin {

pluginhost::HandshakeConfig Handshake() {
  return pluginhost::HandshakeConfig{kProtocolVersion, kMagicCookieKey, kMagicCookieValue};
}

pluginhost::ServeConfig MakeServeConfig(const ServeOpts& opts) {
  pluginhost::ServeConfig config;
  // Assigns only the handshake base of config; its other fields keep their defaults.
  static_cast<pluginhost::HandshakeConfig&>(config) = Handshake();
  // The map key is the kind name a host asks for when dispensing.
  config.Plugins["provider"] = std::make_shared<ResourceProviderPlugin>(opts.ProviderFunc);
  config.Plugins["provisioner"] = std::make_shared<ResourceProvisionerPlugin>(opts.ProvisionerFunc);
  return config;
}

void Serve(const ServeOpts& opts) { pluginhost::Serve(MakeServeConfig(opts)); }

}  // namespace plugin
