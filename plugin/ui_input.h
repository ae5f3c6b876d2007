#pragma once
// The host's input callback across the boundary. UIInput is the plugin's side: it asks the
// host through an RPC client on a brokered stream. UIInputServer is the host's side: it
// answers "Plugin.Input" from the host's own input object.
//
// Both may be used from any thread; UIInput shares its client with the provider call that
// made it, which closes the client when the call returns.

#include <memory>

#include "core/resource_provider.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace plugin {

class UIInput final : public core::UIInput {
 public:
  explicit UIInput(std::shared_ptr<rpc::Client> client) : Client(std::move(client)) {}
  // An RPC failure or the host's error gives an empty answer and that error.
  base::Result<std::string> Input(const core::InputOpts& opts) override;

  const std::shared_ptr<rpc::Client> Client;
};

struct UIInputServer {
  core::UIInputPtr UIInput;
};

// The "Plugin.Input" service over server.UIInput; every call succeeds at the RPC level.
rpc::Service UIInputService(UIInputServer server);

}  // namespace plugin
