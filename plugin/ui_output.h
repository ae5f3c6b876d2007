#pragma once
// The host's output callback across the boundary. UIOutput is the plugin's side (each text is
// one "Plugin.Output" call, waiting for the host's reply); UIOutputServer is the host's side.
// Both may be used from any thread.

#include <memory>
#include <string>

#include "core/resource_provider.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace plugin {

class UIOutput final : public core::UIOutput {
 public:
  explicit UIOutput(std::shared_ptr<rpc::Client> client) : Client(std::move(client)) {}
  // The outcome of the call is ignored: output is best effort.
  void Output(const std::string& text) override;

  const std::shared_ptr<rpc::Client> Client;
};

struct UIOutputServer {
  core::UIOutputPtr UIOutput;
};

// The "Plugin.Output" service over server.UIOutput; every call succeeds.
rpc::Service UIOutputService(UIOutputServer server);

}  // namespace plugin
