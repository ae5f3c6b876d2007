#pragma once
// Serving this program as a plugin: the fixed handshake shared with the host, what the entry
// point hands over (ServeOpts), and Serve, which registers the "provider" and "provisioner"
// kinds and runs the plugin until the host asks it to quit. Process-level: see
// pluginhost/serve.h.

#include "plugin/plugin_kinds.h"
#include "pluginhost/handshake.h"
#include "pluginhost/serve.h"

namespace plugin {

// The application protocol version of the provider service.
inline constexpr unsigned kProtocolVersion = 4;
inline constexpr char kMagicCookieKey[] = "VN_PLUGIN_MAGIC_COOKIE";
inline constexpr char kMagicCookieValue[] =
    "d053a5803e1a7ff53a64bf90450e6f455372079ef99d1e06ae5350303d29f29d";

// The handshake every host of this plugin must share.
pluginhost::HandshakeConfig Handshake();

struct ServeOpts {
  plugin::ProviderFunc ProviderFunc;      // may be absent
  plugin::ProvisionerFunc ProvisionerFunc;  // may be absent; this program has none
};

// The serving configuration: the handshake and both kinds (also when a factory is absent).
pluginhost::ServeConfig MakeServeConfig(const ServeOpts& opts);

void Serve(const ServeOpts& opts);

}  // namespace plugin
