/*
 * Holds both ends of the provisioner: the handlers that run in the plugin and the stub the host
 * calls. In Apply the stub serves the caller's output on a fresh broker id and sends that id with
 * the request; the handler dials it, lends the output to the provisioner and closes the stream
 * before replying. The stub folds RPC failures and errors carried in the reply into one result.
 */
#include "plugin/resource_provisioner.h"

#include "plugin/callback_records.h"
#include "plugin/ui_output.h"

namespace plugin {

using S = std::shared_ptr<ResourceProvisionerServer>;

rpc::Service ResourceProvisionerService(S s) {
  rpc::Service svc;
  svc.Method("Validate", [s](ResourceProvisionerValidateArgs& args,
                             ResourceProvisionerValidateResponse& reply) {
    core::ValidateResult r = s->Provisioner->Validate(args.Config);
    reply.Warnings = r.warnings;
    reply.Errors = NewBasicErrors(r.errors);
    return base::Error();
  });
  svc.Method("Apply", [s](ResourceProvisionerApplyArgs& args,
                          ResourceProvisionerApplyResponse& reply) {
    auto [stream, err] = s->Broker->Dial(args.OutputId);
    if (err) {
      reply.Error = NewBasicError(err);
      return base::Error();
    }
    auto client = std::make_shared<rpc::Client>(stream);
    auto output = std::make_shared<UIOutput>(client);
    // Output written during the run goes back over the dialled stream, so the client stays open
    // until Apply returns.
    base::Error aerr = s->Provisioner->Apply(output, args.State, args.Config);
    client->Close();
    reply.Error = NewBasicError(aerr);
    return base::Error();
  });
  svc.Method("Stop", [s](rpc::Empty&, ResourceProvisionerStopResponse& reply) {
    reply.Error = NewBasicError(s->Provisioner->Stop());
    return base::Error();
  });
  svc.Immediate("Stop");  // it must reach the calls it stops, even when they fill the queue
  return svc;
}

core::ValidateResult ResourceProvisioner::Validate(const core::ResourceConfigPtr& config) {
  ResourceProvisionerValidateArgs args{config};
  ResourceProvisionerValidateResponse reply;
  core::ValidateResult r;
  if (base::Error err = Client->Call("Plugin.Validate", args, reply)) {
    // The reply is not used after a failed call, so the result has this one error and no warnings.
    r.errors.push_back(err);
    return r;
  }
  r.warnings = std::move(reply.Warnings);
  r.errors = FromBasicErrors(reply.Errors);
  return r;
}

base::Error ResourceProvisioner::Apply(const core::UIOutputPtr& output,
                                       const core::InstanceStatePtr& state,
                                       const core::ResourceConfigPtr& config) {
  uint32_t id = Broker->NextId();
  // Must come before the call, because the plugin dials the id while handling it. If NextId gives
  // 7, the output is served on 7 and the handler dials 7.
  Broker->AcceptAndServeAsync(id, UIOutputService({output}));
  ResourceProvisionerApplyArgs args{id, state, config};
  ResourceProvisionerApplyResponse reply;
  if (base::Error err = Client->Call("Plugin.Apply", args, reply)) return err;
  return FromBasicError(reply.Error);
}

base::Error ResourceProvisioner::Stop() {
  ResourceProvisionerStopResponse reply;
  if (base::Error err = Client->Call("Plugin.Stop", rpc::Empty{}, reply)) return err;
  return FromBasicError(reply.Error);
}

}  // namespace plugin
