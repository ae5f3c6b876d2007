// Provider: dispatch of the host's operations to resource and data-source definitions, the
// provider's own consistency check, configuration into meta, the input step for missing
// settings, and the stop signal.

#include "helper/schema/provider.h"

#include <utility>

#include <fmt/format.h>

#include "multierror/multierror.h"

namespace schema {

namespace {

core::ValidateResult OneError(base::Error err) {
  core::ValidateResult r;
  r.errors.push_back(std::move(err));
  return r;
}

// An absent configuration is validated, planned and configured as an empty one.
core::ResourceConfigPtr OrEmpty(const core::ResourceConfigPtr& c) {
  return c ? c : std::make_shared<core::ResourceConfig>();
}

// Gives null both for a name that is not registered and for one registered with a null pointer, so
// one check by the caller covers both.
std::shared_ptr<Resource> Lookup(const std::map<std::string, std::shared_ptr<Resource>>& m,
                                 const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// Absent info counts as the empty type name. The static string keeps the returned reference valid
// in that case.
const std::string& TypeName(const core::InstanceInfoPtr& info) {
  static const std::string kNone;
  return info ? info->Type : kNone;
}

}  // namespace

std::shared_ptr<Resource> Provider::resource(const core::InstanceInfoPtr& info) const {
  return Lookup(ResourcesMap, TypeName(info));
}

std::shared_ptr<Resource> Provider::dataSource(const core::InstanceInfoPtr& info) const {
  return Lookup(DataSourcesMap, TypeName(info));
}

base::Error Provider::InternalValidate() const {
  std::vector<base::Error> errs;
  if (auto err = Schema.InternalValidate(&Schema)) errs.push_back(err);

  for (const auto& [name, unused] : Schema) {
    // A reserved name ends the check at once with this error alone, while schema, resource and
    // data source errors are collected and returned together.
    if (isReservedProviderFieldName(name)) {
      return base::Errorf("{} is a reserved field name for a provider", name);
    }
  }

  // A null definition becomes an error like the others instead of being dereferenced. The flag is
  // true for resources and false for data sources.
  auto check = [&errs](const char* what, const std::string& name,
                       const std::shared_ptr<Resource>& r, bool writable) {
    base::Error err = r ? r->InternalValidate(nullptr, writable) : base::Error::New("resource is nil");
    if (err) errs.push_back(base::Errorf("{} {}: {}", what, name, err));
  };
  for (const auto& [name, r] : ResourcesMap) check("resource", name, r, true);
  for (const auto& [name, r] : DataSourcesMap) check("data source", name, r, false);

  if (errs.empty()) return {};
  return multierror::Append(std::shared_ptr<multierror::Error>(), errs)->ErrorOrNil();
}

core::ValidateResult Provider::Validate(const core::ResourceConfigPtr& config) {
  // The provider's own definitions are checked first, so a broken schema is reported as a provider
  // bug before the configuration is judged by it.
  if (auto err = InternalValidate()) {
    return OneError(base::Errorf(
        "Internal validation of the provider failed! This is always a bug\n"
        "with the provider itself, and not a user issue. Please report\n"
        "this bug:\n\n{}",
        err));
  }
  return Schema.Validate(*OrEmpty(config));
}

core::ValidateResult Provider::ValidateResource(const std::string& type,
                                                const core::ResourceConfigPtr& config) {
  auto r = Lookup(ResourcesMap, type);
  if (!r) return OneError(base::Errorf("Provider doesn't support resource: {}", type));
  return r->Validate(*OrEmpty(config));
}

core::ValidateResult Provider::ValidateDataSource(const std::string& type,
                                                  const core::ResourceConfigPtr& config) {
  // Data sources have their own map: a name registered only as a resource is not found here.
  auto r = Lookup(DataSourcesMap, type);
  if (!r) return OneError(base::Errorf("Provider doesn't support data source: {}", type));
  return r->Validate(*OrEmpty(config));
}

base::Error Provider::Configure(const core::ResourceConfigPtr& config) {
  // Without a function the configuration is not looked at and the current meta stays.
  if (!ConfigureFunc) return {};

  // Compares with no earlier state, since provider settings are not stored; the diff then feeds
  // the data object handed to ConfigureFunc.
  auto [diff, err] = Schema.Diff(nullptr, OrEmpty(config));
  if (err) return err;

  auto [data, unused] = Schema.Data(nullptr, diff);
  auto [meta, cerr] = ConfigureFunc(*data);
  if (cerr) return cerr;
  // Asked after ConfigureFunc has run, so that errors from its own reads are included, and before
  // SetMeta, so that a failed configuration leaves the earlier meta in place.
  if (auto rerr = data->ReadError()) return rerr;
  SetMeta(std::move(meta));
  return {};
}

std::vector<core::ResourceType> Provider::Resources() {
  // The map keeps its names in byte order.
  std::vector<core::ResourceType> out;
  for (const auto& [name, r] : ResourcesMap) {
    // The flag says whether the type can be imported; a null definition gives false rather than a
    // crash.
    out.push_back({name, r && r->Importer != nullptr});
  }
  return out;
}

std::vector<core::DataSource> Provider::DataSources() {
  std::vector<core::DataSource> out;
  for (const auto& [name, unused] : DataSourcesMap) out.push_back({name});
  return out;
}

base::Result<core::InstanceStatePtr> Provider::Apply(const core::InstanceInfoPtr& info,
                                                     const core::InstanceStatePtr& state,
                                                     const core::InstanceDiffPtr& diff) {
  auto r = resource(info);
  if (!r) return {nullptr, base::Errorf("unknown resource type: {}", TypeName(info))};
  // Meta() hands over a copy taken under its lock, so a SetMeta during the call does not swap the
  // value this operation works with.
  return r->Apply(state, diff, Meta());
}

base::Result<core::InstanceDiffPtr> Provider::Diff(const core::InstanceInfoPtr& info,
                                                   const core::InstanceStatePtr& state,
                                                   const core::ResourceConfigPtr& config) {
  auto r = resource(info);
  if (!r) return {nullptr, base::Errorf("unknown resource type: {}", TypeName(info))};
  return r->Diff(state, OrEmpty(config));
}

base::Result<core::InstanceStatePtr> Provider::Refresh(const core::InstanceInfoPtr& info,
                                                       const core::InstanceStatePtr& state) {
  auto r = resource(info);
  if (!r) return {nullptr, base::Errorf("unknown resource type: {}", TypeName(info))};
  return r->Refresh(state, Meta());
}

base::Result<core::InstanceDiffPtr> Provider::ReadDataDiff(const core::InstanceInfoPtr& info,
                                                           const core::ResourceConfigPtr& config) {
  auto r = dataSource(info);
  if (!r) return {nullptr, base::Errorf("unknown data source: {}", TypeName(info))};
  // No state is passed, so a data source is planned as new on every read.
  return r->Diff(nullptr, OrEmpty(config));
}

base::Result<core::InstanceStatePtr> Provider::ReadDataApply(const core::InstanceInfoPtr& info,
                                                             const core::InstanceDiffPtr& diff) {
  auto r = dataSource(info);
  if (!r) return {nullptr, base::Errorf("unknown data source: {}", TypeName(info))};
  return r->ReadDataApply(diff, Meta());
}

base::Result<std::vector<core::InstanceStatePtr>> Provider::ImportState(
    const core::InstanceInfoPtr& info, const std::string& id) {
  const std::string& type = TypeName(info);
  auto r = resource(info);
  if (!r) return {{}, base::Errorf("unknown resource type: {}", type)};
  if (!r->Importer) return {{}, base::Errorf("resource {} doesn't support import", type)};

  // Starts without state; the id and type set next are all that is known of the object to import.
  std::shared_ptr<ResourceData> data = r->Data(nullptr);
  data->SetId(id);
  data->SetType(type);

  std::vector<std::shared_ptr<ResourceData>> views;
  // With no import function, the object holding just id and type is the single result.
  if (!r->Importer->State) {
    views.push_back(data);
  } else {
    // The function may return several objects, so one id can yield more than one state.
    auto [result, err] = r->Importer->State(data, Meta());
    if (err) return {{}, err};
    views = std::move(result);
  }

  std::vector<core::InstanceStatePtr> states;
  for (const auto& view : views) {
    // A null entry and an entry without a state are treated alike. One bad entry fails the whole
    // import, and the states gathered before it are dropped.
    core::InstanceStatePtr s = view ? view->State() : nullptr;
    if (!s) {
      return {{},
              base::Error::New("nil entry in ImportState results. This is always a bug with\n"
                               "the resource that is being imported. Please report this as\n"
                               "a bug to Varnel.")};
    }
    if (auto rerr = view->ReadError()) return {{}, rerr};
    states.push_back(std::move(s));
  }
  return {std::move(states), {}};
}

base::Result<core::ResourceConfigPtr> Provider::Input(const core::UIInputPtr& input,
                                                      const core::ResourceConfigPtr& config) {
  return Schema.Input(input, config);
}

// Asks for required text settings that are missing and puts the answers into c itself, so answers
// given before a failure stay in the caller's object. A new configuration is made only when c is
// null.
base::Result<std::shared_ptr<core::ResourceConfig>> schemaMap::Input(
    const core::UIInputPtr& input, std::shared_ptr<core::ResourceConfig> c) const {
  if (!c) c = std::make_shared<core::ResourceConfig>();
  // The map keeps its names in byte order, which is the order of the questions.
  for (const auto& [k, v] : *this) {
    if (v->Optional || !v->Deprecated.empty()) continue;
    // Whether a setting was given is judged by Raw, while answers go into Config.
    if (c->Raw.find(k) != c->Raw.end()) continue;

    auto [def, err] = v->DefaultValue();
    if (err) return {nullptr, base::Errorf("{}: error loading default: {}", k, err)};
    // A setting with a default is not asked for.
    if (!def.IsNull()) continue;

    // Only texts can be asked for; anything else is left for validation to report as missing.
    if (v->Type != TypeString) continue;

    // A missing input is an error only once a question is needed; a complete configuration passes
    // without one.
    if (!input) return {nullptr, base::Errorf("{}: no way to ask for a value", k)};
    core::InputOpts opts;
    opts.Id = k;
    opts.Query = k;
    opts.Description = v->Description;
    // InputDefault is just offered with the question; unlike a default value it does not prevent
    // asking.
    opts.Default = v->InputDefault;
    auto [answer, ierr] = input->Input(opts);
    if (ierr) return {nullptr, base::Errorf("{}: {}", k, ierr)};
    c->Config[k] = core::Value(std::move(answer));
  }
  return {c, {}};
}

// Returns a copy, so the caller's value outlives a later SetMeta. If the any holds a shared
// pointer, the object behind it is still shared.
std::any Provider::Meta() const {
  std::lock_guard<std::mutex> lock(metaMu_);
  return meta_;
}

void Provider::SetMeta(std::any meta) {
  std::lock_guard<std::mutex> lock(metaMu_);
  meta_ = std::move(meta);
}

// Sets up the source on first use and never again, so a source renewed by TestReset is kept. It
// takes stopMu_ itself: callers must run it before locking that mutex, or they would deadlock.
void Provider::ensureStopSource() {
  std::call_once(stopOnce_, [this] {
    std::lock_guard<std::mutex> lock(stopMu_);
    stopSource_ = std::stop_source();
  });
}

std::stop_token Provider::StopContext() {
  ensureStopSource();
  std::lock_guard<std::mutex> lock(stopMu_);
  // The token belongs to the source current at this moment; after TestReset, older tokens do not
  // see later stops.
  return stopSource_.get_token();
}

base::Error Provider::Stop() {
  ensureStopSource();
  std::lock_guard<std::mutex> lock(stopMu_);
  // Stop callbacks registered on the tokens run here, on this thread, with stopMu_ held, so they
  // must not call StopContext, Stopped or TestReset. A second request changes nothing.
  stopSource_.request_stop();
  return {};
}

bool Provider::Stopped() {
  ensureStopSource();
  std::lock_guard<std::mutex> lock(stopMu_);
  return stopSource_.stop_requested();
}

base::Error Provider::TestReset() {
  ensureStopSource();
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    // A stop request cannot be withdrawn, so a fresh source is what makes Stopped() false again.
    stopSource_ = std::stop_source();
  }
  // Runs after the block above has released stopMu_, so MetaReset may itself ask for the stop
  // token.
  if (MetaReset) return MetaReset();
  return {};
}

}  // namespace schema
