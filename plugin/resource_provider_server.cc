/*
 * Binds RPC method names to handlers that pass the decoded arguments to the provider and store its
 * outcome in the reply. The handlers share only the captured server pointer, which is what keeps
 * the provider and the broker alive. Input alone needs a second stream: it dials back to the host
 * so that the provider can use the caller's input while the call is still running.
 */
#include "plugin/resource_provider_server.h"

#include "plugin/provider_records.h"
#include "plugin/ui_input.h"
#include "rpc/client.h"

namespace plugin {

namespace {

using S = std::shared_ptr<ResourceProviderServer>;

// A template because the validation replies are distinct types; it needs only their Warnings and
// Errors fields. Two warnings and one error in r leave two Warnings and one Errors entry.
template <class Reply>
void PutValidation(const core::ValidateResult& r, Reply& reply) {
  reply.Warnings = r.warnings;
  reply.Errors = NewBasicErrors(r.errors);
}

}  // namespace

rpc::Service ResourceProviderService(S s) {
  rpc::Service svc;
  // The provider lives as long as its stream: once the host has gone, calls still running
  // (an API request the service is slow to answer) are told to stop instead of holding the
  // connection's tasks until they finish.
  svc.OnStreamEnd([s] { s->Provider->Stop(); });
  // The provider's Stop can run twice, once for this call and again when the stream ends, and
  // while other operations are in progress, so it must tolerate repeats and overlap.
  svc.Method("Stop", [s](rpc::Empty&, ResourceProviderStopResponse& reply) {
    reply.Error = NewBasicError(s->Provider->Stop());
    return base::Error();
  });
  svc.Immediate("Stop");  // it must reach the calls it stops, even when they fill the queue
  svc.Method("Input", [s](ResourceProviderInputArgs& args, ResourceProviderInputResponse& reply) {
    // Dialled before the provider is involved: if the host cannot be reached on this id, Input is
    // not called and reply.Config keeps its default.
    auto [stream, err] = s->Broker->Dial(args.InputId);
    if (err) {
      reply.Error = NewBasicError(err);
      return base::Error();
    }
    auto client = std::make_shared<rpc::Client>(stream);
    auto input = std::make_shared<UIInput>(client);
    auto [config, ierr] = s->Provider->Input(input, args.Config);
    // The input object works over this client, so the stream may be closed only after Input has
    // returned, and the provider must not use the object after that.
    client->Close();
    reply.Config = config;
    reply.Error = NewBasicError(ierr);
    return base::Error();
  });
  svc.Method("Validate", [s](ResourceProviderValidateArgs& args,
                             ResourceProviderValidateResponse& reply) {
    PutValidation(s->Provider->Validate(args.Config), reply);
    return base::Error();
  });
  svc.Method("ValidateResource", [s](ResourceProviderValidateResourceArgs& args,
                                     ResourceProviderValidateResourceResponse& reply) {
    PutValidation(s->Provider->ValidateResource(args.Type, args.Config), reply);
    return base::Error();
  });
  svc.Method("Configure", [s](core::ResourceConfig& config,
                              ResourceProviderConfigureResponse& reply) {
    // The request is the config itself, with no args record around it. It is moved into the shared
    // pointer the provider takes, so config must not be read afterwards.
    reply.Error = NewBasicError(
        s->Provider->Configure(std::make_shared<core::ResourceConfig>(std::move(config))));
    return base::Error();
  });
  svc.Method("Apply", [s](ResourceProviderApplyArgs& args, ResourceProviderApplyResponse& reply) {
    auto [state, err] = s->Provider->Apply(args.Info, args.State, args.Diff);
    // Set even when err is set, so a provider that fails partway can still report the state it
    // reached.
    reply.State = state;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  svc.Method("Diff", [s](ResourceProviderDiffArgs& args, ResourceProviderDiffResponse& reply) {
    auto [diff, err] = s->Provider->Diff(args.Info, args.State, args.Config);
    reply.Diff = diff;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  svc.Method("Refresh", [s](ResourceProviderRefreshArgs& args,
                            ResourceProviderRefreshResponse& reply) {
    auto [state, err] = s->Provider->Refresh(args.Info, args.State);
    reply.State = state;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  svc.Method("ImportState", [s](ResourceProviderImportStateArgs& args,
                                ResourceProviderImportStateResponse& reply) {
    auto [states, err] = s->Provider->ImportState(args.Info, args.Id);
    reply.State = states;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  // The reply is a bare list with no Error field, so the provider cannot report a failure here.
  svc.Method("Resources", [s](rpc::Empty&, std::vector<core::ResourceType>& reply) {
    reply = s->Provider->Resources();
    return base::Error();
  });
  // Shares its argument and reply records with ValidateResource; a change to either record affects
  // both calls.
  svc.Method("ValidateDataSource", [s](ResourceProviderValidateResourceArgs& args,
                                       ResourceProviderValidateResourceResponse& reply) {
    PutValidation(s->Provider->ValidateDataSource(args.Type, args.Config), reply);
    return base::Error();
  });
  svc.Method("ReadDataDiff", [s](ResourceProviderReadDataDiffArgs& args,
                                 ResourceProviderReadDataDiffResponse& reply) {
    auto [diff, err] = s->Provider->ReadDataDiff(args.Info, args.Config);
    reply.Diff = diff;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  svc.Method("ReadDataApply", [s](ResourceProviderReadDataApplyArgs& args,
                                  ResourceProviderReadDataApplyResponse& reply) {
    auto [state, err] = s->Provider->ReadDataApply(args.Info, args.Diff);
    reply.State = state;
    reply.Error = NewBasicError(err);
    return base::Error();
  });
  svc.Method("DataSources", [s](rpc::Empty&, std::vector<core::DataSource>& reply) {
    reply = s->Provider->DataSources();
    return base::Error();
  });
  return svc;
}

}  // namespace plugin
