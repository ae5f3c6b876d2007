// The run-time behaviour of a Resource: plan, apply, refresh, data-source read and validation,
// the stored schema version and the hand-over of operation timeouts between configuration,
// diff and state. The provider's own functions only ever see a ResourceData view and meta.

#include <algorithm>
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/strconv.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/resource_timeout.h"
#include "helper/schema/schema.h"

namespace schema {

namespace {

constexpr char kSchemaVersionKey[] = "schema_version";

bool HasTimeoutMeta(const core::Map& meta) { return meta.find(kTimeoutKey) != meta.end(); }

// A definition without the function an operation needs is a fault of the provider; it ends the
// operation with an error instead of a crash.
base::Error Missing(const char* function) {
  return base::Errorf("resource does not implement {}", function);
}

}  // namespace

base::Result<std::shared_ptr<core::InstanceDiff>> Resource::Diff(
    std::shared_ptr<core::InstanceState> s, std::shared_ptr<core::ResourceConfig> c) const {
  ResourceTimeout t;
  if (c) {
    if (auto err = t.ConfigDecode(*this, *c)) {
      return {nullptr, base::Errorf("[ERR] Error decoding timeout: {}", err)};
    }
  }

  auto [instanceDiff, err] = Schema.Diff(std::move(s), std::move(c));
  if (err) return {instanceDiff, err};

  if (instanceDiff) {
    if (auto eerr = t.DiffEncode(*instanceDiff)) {
      base::Log().Printf("[ERR] Error encoding timeout to instance diff: {}", eerr);
    }
  } else {
    base::Log().Print("[DEBUG] Instance Diff is nil in Diff()");
  }
  return {instanceDiff, {}};
}

base::Result<std::shared_ptr<core::InstanceState>> Resource::Apply(
    std::shared_ptr<core::InstanceState> s, std::shared_ptr<core::InstanceDiff> d,
    const std::any& meta) const {
  if (!d) d = std::make_shared<core::InstanceDiff>();
  auto [data, unused] = Schema.Data(s, d);

  auto rt = std::make_shared<ResourceTimeout>();
  if (HasTimeoutMeta(d->Meta)) {
    if (auto err = rt->DiffDecode(*d)) {
      base::Log().Printf("[ERR] Error decoding ResourceTimeout: {}", err);
    }
  } else if (!s) {
    base::Log().Print("[DEBUG] No meta timeoutkey found in Apply()");
  } else if (HasTimeoutMeta(s->Meta)) {
    if (auto err = rt->StateDecode(*s)) {
      base::Log().Printf("[ERR] Error decoding ResourceTimeout: {}", err);
    }
  }
  data->SetTimeouts(rt);

  if (!s) s = std::make_shared<core::InstanceState>();

  if (d->GetDestroy() || d->RequiresNew()) {
    if (!s->ID.empty()) {
      if (!Delete) return {core::DeepCopy(s), Missing("Delete")};
      if (auto err = Delete(*data, meta)) {
        // The object still exists as it was: report the stored state, not the planned one the
        // view would merge in (which would record a replacement that never happened).
        return {recordCurrentSchemaVersion(core::DeepCopy(s)), err};
      }
      data->SetId("");
      // The object is gone; a stored value that Delete could not read still fails the apply.
      if (auto rerr = data->ReadError()) return {nullptr, rerr};
    }
    if (!d->RequiresNew()) return {nullptr, {}};

    auto [fresh, unused2] = Schema.Data(nullptr, d);
    data = fresh;
    data->SetTimeouts(rt);
  }

  base::Error err;
  if (data->Id().empty()) {
    data->MarkNewResource();
    err = Create ? Create(*data, meta) : Missing("Create");
  } else {
    if (!Update) return {core::DeepCopy(s), base::Error::New("doesn't support update")};
    err = Update(*data, meta);
  }

  auto state = recordCurrentSchemaVersion(data->State());
  // The object may exist now, so the state is kept; a value the view could not read still fails
  // the operation.
  if (!err) err = data->ReadError();
  return {state, err};
}

base::Result<std::shared_ptr<core::InstanceState>> Resource::Refresh(
    std::shared_ptr<core::InstanceState> s, const std::any& meta) const {
  if (!s || s->ID.empty()) return {nullptr, {}};

  auto rt = std::make_shared<ResourceTimeout>();
  if (HasTimeoutMeta(s->Meta)) {
    if (auto err = rt->StateDecode(*s)) {
      base::Log().Printf("[ERR] Error decoding ResourceTimeout: {}", err);
    }
  }

  if (Exists) {
    // A view of its own, so that nothing Exists changes reaches the read.
    auto [view, unused] = Schema.Data(s, nullptr);
    view->SetTimeouts(rt);
    auto [exists, err] = Exists(*view, meta);
    if (!err) err = view->ReadError();
    if (err) return {s, err};
    if (!exists) return {nullptr, {}};
  }

  auto [needsMigration, stateSchemaVersion] = checkSchemaVersion(*s);
  if (needsMigration && MigrateState) {
    // The migration gets a copy: the given record stays as the host sent it.
    auto [migrated, err] = MigrateState(stateSchemaVersion, core::DeepCopy(s), meta);
    if (err) return {migrated, err};
    if (!migrated) return {nullptr, {}};
    s = migrated;
  }

  if (!Read) return {s, Missing("Read")};
  auto [data, unused] = Schema.Data(s, nullptr);
  data->SetTimeouts(rt);
  auto err = Read(*data, meta);
  auto state = recordCurrentSchemaVersion(data->State());
  if (!err && data->ReadError()) {
    // Data built on a value that could not be read is not stored; the prior state stands.
    return {s, data->ReadError()};
  }
  return {state, err};
}

base::Result<std::shared_ptr<core::InstanceState>> Resource::ReadDataApply(
    std::shared_ptr<core::InstanceDiff> d, const std::any& meta) const {
  if (!Read) return {nullptr, Missing("Read")};
  auto [data, unused] = Schema.Data(nullptr, std::move(d));
  auto err = Read(*data, meta);
  auto state = recordCurrentSchemaVersion(data->State());
  if (!err && data->ReadError()) return {nullptr, data->ReadError()};
  return {state, err};
}

ValidateResult Resource::Validate(const core::ResourceConfig& c) const {
  ValidateResult r = Schema.Validate(c);
  if (!deprecationMessage.empty()) r.warnings.push_back(deprecationMessage);
  return r;
}

std::shared_ptr<ResourceData> Resource::Data(std::shared_ptr<core::InstanceState> s) const {
  auto [data, unused] = Schema.Data(std::move(s), nullptr);
  data->SetMeta(core::Map{{kSchemaVersionKey, core::Value(std::to_string(SchemaVersion))}});
  return data;
}

std::shared_ptr<ResourceData> Resource::TestResourceData() const {
  return std::make_shared<ResourceData>(Schema, nullptr, nullptr, nullptr);
}

std::pair<bool, int> Resource::checkSchemaVersion(const core::InstanceState& s) const {
  std::string raw = "0";
  if (auto it = s.Meta.find(kSchemaVersionKey); it != s.Meta.end() && it->second.IsString()) {
    raw = it->second.AsString();
  }
  // Text that is not a version number counts as the first version. Any 64-bit version is
  // read as stored: a state written under a later, wider version must not pass for version 0.
  auto [v, err] = base::ParseInt(raw, 10, 64);
  const int64_t stored = err ? 0 : v;
  // The version handed on is clamped to the migration's argument type; only the comparison
  // needs the full width.
  return {stored < SchemaVersion, static_cast<int>(std::clamp<int64_t>(stored, INT32_MIN, INT32_MAX))};
}

std::shared_ptr<core::InstanceState> Resource::recordCurrentSchemaVersion(
    std::shared_ptr<core::InstanceState> s) const {
  if (s && SchemaVersion > 0) s->Meta[kSchemaVersionKey] = core::Value(std::to_string(SchemaVersion));
  return s;
}

}  // namespace schema
