/*
 * Answers provider calls without keeping or reading any state, so call order does not matter and
 * Configure changes nothing. Calls that name a type, directly or through an InstanceInfo, end in
 * Unsupported, which builds the error text. The listing calls return empty vectors, which agrees
 * with those refusals: no type is offered that would then be rejected.
 */
#include "plugin/placeholder_provider.h"

namespace plugin {

namespace {

// The kind comes first, then the type: "data source" and "x" give "data source x is not supported
// by this plugin".
base::Error Unsupported(const char* what, const std::string& type) {
  return base::Errorf("{} {} is not supported by this plugin", what, type);
}

// A null info yields an empty name, so callers still get an error instead of a null dereference;
// the message then has nothing between its two spaces.
std::string TypeOf(const core::InstanceInfoPtr& info) { return info ? info->Type : ""; }

}  // namespace

base::Result<core::ResourceConfigPtr> PlaceholderProvider::Input(
    const core::UIInputPtr&, const core::ResourceConfigPtr& config) {
  // The caller's own config pointer comes back, null included, and the UI input goes unused.
  return {config, base::Error()};
}
core::ValidateResult PlaceholderProvider::Validate(const core::ResourceConfigPtr&) { return {}; }
core::ValidateResult PlaceholderProvider::ValidateResource(const std::string& type,
                                                           const core::ResourceConfigPtr&) {
  // The error goes in the second member of the result and the first stays empty. Validate accepts
  // any config, so a refusal comes only from the type.
  return {{}, {Unsupported("resource type", type)}};
}
base::Error PlaceholderProvider::Configure(const core::ResourceConfigPtr&) { return {}; }
std::vector<core::ResourceType> PlaceholderProvider::Resources() { return {}; }
base::Error PlaceholderProvider::Stop() { return {}; }
base::Result<core::InstanceStatePtr> PlaceholderProvider::Apply(const core::InstanceInfoPtr& info,
                                                                const core::InstanceStatePtr&,
                                                                const core::InstanceDiffPtr&) {
  return {nullptr, Unsupported("resource type", TypeOf(info))};
}
base::Result<core::InstanceDiffPtr> PlaceholderProvider::Diff(const core::InstanceInfoPtr& info,
                                                              const core::InstanceStatePtr&,
                                                              const core::ResourceConfigPtr&) {
  return {nullptr, Unsupported("resource type", TypeOf(info))};
}
base::Result<core::InstanceStatePtr> PlaceholderProvider::Refresh(
    const core::InstanceInfoPtr& info, const core::InstanceStatePtr&) {
  // The state passed in is not handed back: the result is null beside the error.
  return {nullptr, Unsupported("resource type", TypeOf(info))};
}
base::Result<std::vector<core::InstanceStatePtr>> PlaceholderProvider::ImportState(
    const core::InstanceInfoPtr& info, const std::string&) {
  return {{}, Unsupported("resource type", TypeOf(info))};
}
core::ValidateResult PlaceholderProvider::ValidateDataSource(const std::string& type,
                                                             const core::ResourceConfigPtr&) {
  return {{}, {Unsupported("data source", type)}};
}
base::Result<core::InstanceDiffPtr> PlaceholderProvider::ReadDataDiff(
    const core::InstanceInfoPtr& info, const core::ResourceConfigPtr&) {
  return {nullptr, Unsupported("data source", TypeOf(info))};
}
base::Result<core::InstanceStatePtr> PlaceholderProvider::ReadDataApply(
    const core::InstanceInfoPtr& info, const core::InstanceDiffPtr&) {
  return {nullptr, Unsupported("data source", TypeOf(info))};
}
std::vector<core::DataSource> PlaceholderProvider::DataSources() { return {}; }

}  // namespace plugin
