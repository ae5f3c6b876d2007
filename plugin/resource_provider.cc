/*
 * Turns the provider operations into blocking RPC calls to the plugin. Nearly all methods follow
 * one path: pack the parameters into an argument record, call "Plugin.<Name>" through Client, and
 * unpack the reply. Failures have two sources, the call itself and the Error inside the reply; a
 * failed call is checked first, since the reply then holds nothing useful. Input also needs
 * Broker, because the plugin calls back to the host while that request is running.
 */
#include "plugin/resource_provider.h"

#include "plugin/provider_records.h"
#include "plugin/ui_input.h"

namespace plugin {

namespace {

// Validation has no separate error result, so a failed call becomes the only entry in the error
// list and no warnings are returned.
template <class Reply>
core::ValidateResult Validation(base::Error err, Reply& reply) {
  core::ValidateResult r;
  if (err) {
    r.errors.push_back(err);
    return r;
  }
  r.warnings = std::move(reply.Warnings);
  r.errors = FromBasicErrors(reply.Errors);
  return r;
}

// A value-and-error reply: the value as it came, beside the reply's error.
template <class T, class Reply>
base::Result<T> Outcome(base::Error err, T Reply::*field, Reply& reply) {
  // T{} is a null pointer, or an empty list for ImportState, so a failed call yields no value.
  if (err) return {T{}, err};
  // Value and error are returned together on purpose: Apply can report a partial state beside its
  // failure. An absent Error converts to no error.
  return {std::move(reply.*field), FromBasicError(reply.Error)};
}

}  // namespace

base::Result<core::ResourceConfigPtr> ResourceProvider::Input(
    const core::UIInputPtr& input, const core::ResourceConfigPtr& config) {
  uint32_t id = Broker->NextId();
  // The service must be offered on the id before the request goes out, because the plugin dials
  // that id while handling Plugin.Input.
  Broker->AcceptAndServeAsync(id, UIInputService({input}));
  ResourceProviderInputArgs args{id, config};
  ResourceProviderInputResponse reply;
  // Blocks until the plugin has finished asking; its questions arrive meanwhile on the separate
  // stream.
  base::Error err = Client->Call("Plugin.Input", args, reply);
  return Outcome(err, &ResourceProviderInputResponse::Config, reply);
}

core::ValidateResult ResourceProvider::Validate(const core::ResourceConfigPtr& config) {
  ResourceProviderValidateArgs args{config};
  ResourceProviderValidateResponse reply;
  return Validation(Client->Call("Plugin.Validate", args, reply), reply);
}

core::ValidateResult ResourceProvider::ValidateResource(const std::string& type,
                                                        const core::ResourceConfigPtr& config) {
  // The record declares Config before Type, the reverse of this method's parameters.
  ResourceProviderValidateResourceArgs args{config, type};
  ResourceProviderValidateResourceResponse reply;
  return Validation(Client->Call("Plugin.ValidateResource", args, reply), reply);
}

base::Error ResourceProvider::Configure(const core::ResourceConfigPtr& config) {
  ResourceProviderConfigureResponse reply;
  // The configuration is sent as the argument itself, without a wrapping record.
  if (base::Error err = Client->Call("Plugin.Configure", config, reply)) return err;
  return FromBasicError(reply.Error);
}

std::vector<core::ResourceType> ResourceProvider::Resources() {
  std::vector<core::ResourceType> reply;
  // A failed call gives an empty list, so callers cannot tell it from a provider that has no
  // resource types.
  if (Client->Call("Plugin.Resources", rpc::Empty{}, reply)) return {};
  return reply;
}

base::Error ResourceProvider::Stop() {
  ResourceProviderStopResponse reply;
  // A transport error wins; otherwise the provider's own answer to Stop decides, and an absent
  // Error means it succeeded.
  if (base::Error err = Client->Call("Plugin.Stop", rpc::Empty{}, reply)) return err;
  return FromBasicError(reply.Error);
}

base::Result<core::InstanceStatePtr> ResourceProvider::Apply(const core::InstanceInfoPtr& info,
                                                             const core::InstanceStatePtr& state,
                                                             const core::InstanceDiffPtr& diff) {
  ResourceProviderApplyArgs args{info, state, diff};
  ResourceProviderApplyResponse reply;
  base::Error err = Client->Call("Plugin.Apply", args, reply);
  // The member pointer selects which reply field becomes the value, so Outcome can serve replies
  // of different shapes.
  return Outcome(err, &ResourceProviderApplyResponse::State, reply);
}

base::Result<core::InstanceDiffPtr> ResourceProvider::Diff(const core::InstanceInfoPtr& info,
                                                           const core::InstanceStatePtr& state,
                                                           const core::ResourceConfigPtr& config) {
  ResourceProviderDiffArgs args{info, state, config};
  ResourceProviderDiffResponse reply;
  base::Error err = Client->Call("Plugin.Diff", args, reply);
  return Outcome(err, &ResourceProviderDiffResponse::Diff, reply);
}

base::Result<core::InstanceStatePtr> ResourceProvider::Refresh(
    const core::InstanceInfoPtr& info, const core::InstanceStatePtr& state) {
  ResourceProviderRefreshArgs args{info, state};
  ResourceProviderRefreshResponse reply;
  base::Error err = Client->Call("Plugin.Refresh", args, reply);
  // A null state without an error passes through unchanged and tells the caller that the object is
  // gone.
  return Outcome(err, &ResourceProviderRefreshResponse::State, reply);
}

base::Result<std::vector<core::InstanceStatePtr>> ResourceProvider::ImportState(
    const core::InstanceInfoPtr& info, const std::string& id) {
  ResourceProviderImportStateArgs args{info, id};
  ResourceProviderImportStateResponse reply;
  base::Error err = Client->Call("Plugin.ImportState", args, reply);
  return Outcome(err, &ResourceProviderImportStateResponse::State, reply);
}

core::ValidateResult ResourceProvider::ValidateDataSource(const std::string& type,
                                                          const core::ResourceConfigPtr& config) {
  // Reuses the resource validation records; only the method name below tells the plugin to look
  // among its data sources.
  ResourceProviderValidateResourceArgs args{config, type};
  ResourceProviderValidateResourceResponse reply;
  return Validation(Client->Call("Plugin.ValidateDataSource", args, reply), reply);
}

base::Result<core::InstanceDiffPtr> ResourceProvider::ReadDataDiff(
    const core::InstanceInfoPtr& info, const core::ResourceConfigPtr& config) {
  ResourceProviderReadDataDiffArgs args{info, config};
  ResourceProviderReadDataDiffResponse reply;
  base::Error err = Client->Call("Plugin.ReadDataDiff", args, reply);
  return Outcome(err, &ResourceProviderReadDataDiffResponse::Diff, reply);
}

base::Result<core::InstanceStatePtr> ResourceProvider::ReadDataApply(
    const core::InstanceInfoPtr& info, const core::InstanceDiffPtr& diff) {
  // The diff should be the one obtained from ReadDataDiff, which makes up the first half of a data
  // read.
  ResourceProviderReadDataApplyArgs args{info, diff};
  ResourceProviderReadDataApplyResponse reply;
  base::Error err = Client->Call("Plugin.ReadDataApply", args, reply);
  return Outcome(err, &ResourceProviderReadDataApplyResponse::State, reply);
}

std::vector<core::DataSource> ResourceProvider::DataSources() {
  std::vector<core::DataSource> reply;
  // As in Resources, an error of the call shows up only as an empty list.
  if (Client->Call("Plugin.DataSources", rpc::Empty{}, reply)) return {};
  return reply;
}

}  // namespace plugin
