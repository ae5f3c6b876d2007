/*
 * Sends each text to the host as one RPC; a host without an output object still answers, and the
 * text is dropped.
 */
#include "plugin/ui_output.h"

namespace plugin {

void UIOutput::Output(const std::string& text) {
  rpc::Empty reply;
  Client->Call("Plugin.Output", text, reply);
}

rpc::Service UIOutputService(UIOutputServer server) {
  rpc::Service svc;
  svc.Method("Output", [output = std::move(server.UIOutput)](std::string& text, rpc::Empty&) {
    if (output) output->Output(text);
    return base::Error();
  });
  return svc;
}

}  // namespace plugin
