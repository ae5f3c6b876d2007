/*
 * Carries a prompt from plugin to host as one RPC, with the host's own failure travelling inside
 * the reply so that Input can tell it from a failed call.
 */
#include "plugin/ui_input.h"

#include "plugin/callback_records.h"

namespace plugin {

base::Result<std::string> UIInput::Input(const core::InputOpts& opts) {
  UIInputInputResponse reply;
  if (base::Error err = Client->Call("Plugin.Input", opts, reply)) return {"", err};
  if (reply.Error) return {"", FromBasicError(reply.Error)};
  return {reply.Value, base::Error()};
}

rpc::Service UIInputService(UIInputServer server) {
  rpc::Service svc;
  svc.Method("Input", [input = std::move(server.UIInput)](core::InputOpts& opts,
                                                         UIInputInputResponse& reply) {
    // A server built without an input object still answers, so the plugin gets an error it can
    // report.
    if (!input) {
      reply.Error = NewBasicError(base::Error::New("no input available"));
      return base::Error();
    }
    auto [value, err] = input->Input(opts);
    reply.Value = value;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  return svc;
}

}  // namespace plugin
