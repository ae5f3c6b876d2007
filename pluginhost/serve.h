#pragma once
// Serve: the life of a plugin process from its start to the host's request to quit. It checks
// the handshake cookie, binds a loopback port in the host's range, prints the handshake line
// (the only thing ever written to descriptor 1), switches the program's own output writers to
// pipes that are forwarded to the host, and serves connections until the host calls
// "Control.Quit".
//
// Process-level: call once, from the main thread, before any other thread exists. It ends the
// process itself (status 1) when the cookie check or the pipes fail. When it returns the caller
// should end the process at once: the connection tasks are still running and are not waited
// for.

#include <string>

#include "base/error.h"
#include "base/net.h"
#include "pluginhost/handshake.h"
#include "pluginhost/plugin.h"

namespace pluginhost {

struct ServeConfig : HandshakeConfig {
  PluginSet Plugins;
};

void Serve(const ServeConfig& config);

// The listener on the first free port of the range named by the environment variables
// "PLUGIN_MIN_PORT" and "PLUGIN_MAX_PORT" (127.0.0.1 only).
base::Result<std::unique_ptr<base::TcpListener>> serverListener();
base::Result<std::unique_ptr<base::TcpListener>> serverListener_tcp();

}  // namespace pluginhost
