#pragma once
// Codecs of the core records that cross the RPC boundary: InstanceInfo, InstanceState (with
// EphemeralState and Meta), InstanceDiff (with its ResourceAttrDiff entries, null for an
// absent entry), ResourceConfig, ResourceType, DataSource and InputOpts.
//
// Each record travels as a map keyed by its field names (rpc/codec.h has the rules); private
// fields (locks, the host's configuration object) never travel, and a decoded record has a
// fresh lock of its own. Values of any type (Meta, NewExtra, Raw, Config) are plain CBOR
// items of their kind, so an integer 1 and a float 1.0 arrive as they left; durations in Meta
// are already integer nanoseconds when they get here.
//
// Encoding reads a record's fields without taking its lock: the caller must keep the record
// from changing meanwhile, as it does for any read of the public fields.

#include "core/instance.h"
#include "core/resource_config.h"
#include "core/resource_provider.h"
#include "rpc/codec.h"

template <>
struct rpc::Codec<core::InstanceInfo> : rpc::Record<core::InstanceInfo> {
  static void Fields(rpc::Fields<core::InstanceInfo>& f) {
    f("Id", &core::InstanceInfo::Id);
    f("ModulePath", &core::InstanceInfo::ModulePath);
    f("Type", &core::InstanceInfo::Type);
  }
};

template <>
struct rpc::Codec<core::EphemeralState> : rpc::Record<core::EphemeralState> {
  static void Fields(rpc::Fields<core::EphemeralState>& f) {
    f("ConnInfo", &core::EphemeralState::ConnInfo);
    f("Type", &core::EphemeralState::Type);
  }
};

template <>
struct rpc::Codec<core::InstanceState> : rpc::Record<core::InstanceState> {
  static void Fields(rpc::Fields<core::InstanceState>& f) {
    f("ID", &core::InstanceState::ID);
    f("Attributes", &core::InstanceState::Attributes);
    f("Ephemeral", &core::InstanceState::Ephemeral);
    f("Meta", &core::InstanceState::Meta);
    f("Tainted", &core::InstanceState::Tainted);
  }
};

template <>
struct rpc::Codec<core::ResourceAttrDiff> : rpc::Record<core::ResourceAttrDiff> {
  static void Fields(rpc::Fields<core::ResourceAttrDiff>& f) {
    f("Old", &core::ResourceAttrDiff::Old);
    f("New", &core::ResourceAttrDiff::New);
    f("NewComputed", &core::ResourceAttrDiff::NewComputed);
    f("NewRemoved", &core::ResourceAttrDiff::NewRemoved);
    f("NewExtra", &core::ResourceAttrDiff::NewExtra);
    f("RequiresNew", &core::ResourceAttrDiff::RequiresNew);
    f("Sensitive", &core::ResourceAttrDiff::Sensitive);
    f("Type", &core::ResourceAttrDiff::Type);
  }
};

template <>
struct rpc::Codec<core::InstanceDiff> : rpc::Record<core::InstanceDiff> {
  static void Fields(rpc::Fields<core::InstanceDiff>& f) {
    f("Attributes", &core::InstanceDiff::Attributes);
    f("Destroy", &core::InstanceDiff::Destroy);
    f("DestroyDeposed", &core::InstanceDiff::DestroyDeposed);
    f("DestroyTainted", &core::InstanceDiff::DestroyTainted);
    f("Meta", &core::InstanceDiff::Meta);
  }
};

template <>
struct rpc::Codec<core::ResourceConfig> : rpc::Record<core::ResourceConfig> {
  static void Fields(rpc::Fields<core::ResourceConfig>& f) {
    f("ComputedKeys", &core::ResourceConfig::ComputedKeys);
    f("Raw", &core::ResourceConfig::Raw);
    f("Config", &core::ResourceConfig::Config);
  }
};

template <>
struct rpc::Codec<core::ResourceType> : rpc::Record<core::ResourceType> {
  static void Fields(rpc::Fields<core::ResourceType>& f) {
    f("Name", &core::ResourceType::Name);
    f("Importable", &core::ResourceType::Importable);
  }
};

template <>
struct rpc::Codec<core::DataSource> : rpc::Record<core::DataSource> {
  static void Fields(rpc::Fields<core::DataSource>& f) {
    f("Name", &core::DataSource::Name);
  }
};

template <>
struct rpc::Codec<core::InputOpts> : rpc::Record<core::InputOpts> {
  static void Fields(rpc::Fields<core::InputOpts>& f) {
    f("Id", &core::InputOpts::Id);
    f("Query", &core::InputOpts::Query);
    f("Description", &core::InputOpts::Description);
    f("Default", &core::InputOpts::Default);
  }
};
