#pragma once
// Resource: the definition of one resource type or data source, its attribute schemas and
// the provider's functions that create, read, update and delete real objects. A Resource is
// built once by the provider and never changed afterwards; every operation makes its own
// ResourceData views, so operations on different instances may run concurrently.
//
// Meta is the provider's configured value (std::any), passed to every function unchanged.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "helper/schema/resource_importer.h"
#include "helper/schema/schema.h"

namespace schema {

struct ResourceTimeout;

using CreateFunc = std::function<base::Error(ResourceData& d, const std::any& meta)>;
using ReadFunc = std::function<base::Error(ResourceData& d, const std::any& meta)>;
using UpdateFunc = std::function<base::Error(ResourceData& d, const std::any& meta)>;
using DeleteFunc = std::function<base::Error(ResourceData& d, const std::any& meta)>;
using ExistsFunc = std::function<base::Result<bool>(ResourceData& d, const std::any& meta)>;
using StateMigrateFunc = std::function<base::Result<std::shared_ptr<core::InstanceState>>(
    int version, std::shared_ptr<core::InstanceState> state, const std::any& meta)>;

struct Resource {
  schemaMap Schema{};
  int SchemaVersion = 0;
  StateMigrateFunc MigrateState{};
  CreateFunc Create{};
  ReadFunc Read{};
  UpdateFunc Update{};
  DeleteFunc Delete{};
  ExistsFunc Exists{};
  std::shared_ptr<ResourceImporter> Importer{};
  std::string deprecationMessage{};
  std::shared_ptr<ResourceTimeout> Timeouts{};

  // A managed resource (it can be created).
  bool isTopLevel() const { return static_cast<bool>(Create); }

  // The self-check of the definition; the first failure wins. top is the map whose names are
  // tested against the reserved names and against which ConflictsWith resolves; null means
  // the resource's own map. writable is false for data sources.
  base::Error InternalValidate(const schemaMap* top, bool writable) const;

  // ---- Lifecycle (defined in resource_lifecycle.cc) ----
  base::Result<std::shared_ptr<core::InstanceState>> Apply(std::shared_ptr<core::InstanceState> s,
                                                           std::shared_ptr<core::InstanceDiff> d,
                                                           const std::any& meta) const;
  base::Result<std::shared_ptr<core::InstanceDiff>> Diff(
      std::shared_ptr<core::InstanceState> s, std::shared_ptr<core::ResourceConfig> c) const;
  base::Result<std::shared_ptr<core::InstanceState>> Refresh(
      std::shared_ptr<core::InstanceState> s, const std::any& meta) const;
  base::Result<std::shared_ptr<core::InstanceState>> ReadDataApply(
      std::shared_ptr<core::InstanceDiff> d, const std::any& meta) const;
  ValidateResult Validate(const core::ResourceConfig& c) const;
  // A view over the state (no diff) whose metadata holds "schema_version".
  std::shared_ptr<ResourceData> Data(std::shared_ptr<core::InstanceState> s) const;
  // An empty view over the schema, for providers' own tests.
  std::shared_ptr<ResourceData> TestResourceData() const;
  // (needs migration, stored version).
  std::pair<bool, int> checkSchemaVersion(const core::InstanceState& s) const;
  std::shared_ptr<core::InstanceState> recordCurrentSchemaVersion(
      std::shared_ptr<core::InstanceState> s) const;
};

// Resource::InternalValidate that also accepts an absent resource ("resource is nil").
base::Error InternalValidate(const Resource* r, const schemaMap* top, bool writable);

}  // namespace schema
