#pragma once
// Schema: the declaration of one attribute; schemaMap: attribute name to Schema.
//
// Declarations are built once, when the provider is constructed, and only read afterwards;
// every operation here and in the rest of the framework may read them from concurrent calls
// without locking. Function fields (DefaultFunc, ValidateFunc, ...) must be safe to call
// concurrently.
//
// Building a map:
//   schema::schemaMap m = {
//       {"name", {.Type = schema::TypeString, .Required = true}},
//       {"tags", {.Type = schema::TypeMap, .Optional = true, .Elem = schema::TypeInt}},
//   };

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/resource_provider.h"
#include "core/value.h"
#include "helper/schema/value_type.h"


namespace schema {

struct Schema;
struct Resource;
class schemaMap;
class ResourceData;

// Warning texts and errors, as every validation returns them.
using ValidateResult = core::ValidateResult;

// A dynamic default: a value (null for "no default") and an error.
using SchemaDefaultFunc = std::function<base::Result<core::Value>()>;
// True when the difference between old and new text of key is no change.
using SchemaDiffSuppressFunc = std::function<bool(const std::string& key, const std::string& old,
                                                  const std::string& nw, ResourceData& d)>;
// The text stored in state for a configured value.
using SchemaStateFunc = std::function<std::string(const core::Value&)>;
// The hash code of a set member.
using SchemaSetFunc = std::function<int(const core::Value&)>;
// An extra check of a primitive or map value; key is the attribute's key.
using SchemaValidateFunc =
    std::function<ValidateResult(const core::Value& value, const std::string& key)>;

// The element declaration of a list, set or map: nothing, a bare ValueType (maps), a Schema,
// a Resource, or (internal, for typeObject schemas only) the fields of an object.
using Elem = std::variant<std::monostate, ValueType, std::shared_ptr<const Schema>,
                          std::shared_ptr<const Resource>, std::shared_ptr<const schemaMap>>;

struct Schema {
  ValueType Type{};
  bool Optional = false;
  bool Required = false;
  SchemaDiffSuppressFunc DiffSuppressFunc{};
  core::Value Default{};  // null = no static default
  SchemaDefaultFunc DefaultFunc{};
  std::string Description{};
  std::string InputDefault{};
  bool Computed = false;
  bool ForceNew = false;
  SchemaStateFunc StateFunc{};
  schema::Elem Elem{};
  int MaxItems = 0;
  int MinItems = 0;
  bool PromoteSingle = false;
  SchemaSetFunc Set{};
  std::vector<std::string> ComputedWhen{};
  std::vector<std::string> ConflictsWith{};
  std::string Deprecated{};
  std::string Removed{};
  SchemaValidateFunc ValidateFunc{};
  bool Sensitive = false;

  // Default, else the DefaultFunc's value ("error loading default: %s" on its failure), else
  // null.
  base::Result<core::Value> DefaultValue() const;

  // "*schema.Schema{Type:..., ...}": the field-by-field rendering used in messages.
  std::string GoString() const;

  // The value that stands for "not set": for TypeSet a new empty Set with the attribute's
  // hash function (the Set field, else one derived from Elem), else Type.Zero().
  core::Value ZeroValue() const;

  // The hash function a TypeSet attribute uses (see ZeroValue); empty when Elem is neither a
  // Schema nor a Resource and no Set function is given.
  SchemaSetFunc SetFunc() const;

  // Finishing rules of one attribute diff; null in, null out. Defined in diff.cc.
  std::shared_ptr<core::ResourceAttrDiff> finalizeDiff(
      std::shared_ptr<core::ResourceAttrDiff> d) const;
};

using SchemaPtr = std::shared_ptr<const Schema>;

class schemaMap : public std::map<std::string, std::shared_ptr<Schema>, std::less<>> {
 public:
  using Base = std::map<std::string, std::shared_ptr<Schema>, std::less<>>;
  using Base::Base;
  schemaMap() = default;
  // Builds the map from schema values (each is put behind its own shared pointer).
  schemaMap(std::initializer_list<std::pair<const std::string, Schema>> init);

  // The self-check of the declarations: the first failing rule ends it. top is the map
  // ConflictsWith paths resolve against; null means this map.
  base::Error InternalValidate(const schemaMap* top) const;

  // ---- Diff computation (defined in diff.cc) ----
  base::Result<std::shared_ptr<ResourceData>> Data(std::shared_ptr<core::InstanceState> s,
                                                   std::shared_ptr<core::InstanceDiff> d) const;
  base::Result<std::shared_ptr<core::InstanceDiff>> Diff(
      std::shared_ptr<core::InstanceState> s, std::shared_ptr<core::ResourceConfig> c) const;
  base::Error diff(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                   ResourceData& d, bool all) const;
  base::Error diffString(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                         ResourceData& d, bool all) const;
  base::Error diffList(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                       ResourceData& d, bool all) const;
  base::Error diffMap(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                      ResourceData& d, bool all) const;
  base::Error diffSet(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                      ResourceData& d, bool all) const;

  // ---- Validation (defined in validate.cc) ----
  ValidateResult Validate(const core::ResourceConfig& c) const;
  ValidateResult validateObject(const std::string& k, const schemaMap& schema,
                                const core::ResourceConfig& c) const;
  ValidateResult validate(const std::string& k, const Schema& schema,
                          const core::ResourceConfig& c) const;
  base::Error validateConflictingAttributes(const std::string& k, const Schema& schema,
                                            const core::ResourceConfig& c) const;
  ValidateResult validateType(const std::string& k, const core::Value& raw,
                              const Schema& schema, const core::ResourceConfig& c) const;
  ValidateResult validateList(const std::string& k, const core::Value& raw,
                              const Schema& schema, const core::ResourceConfig& c) const;
  ValidateResult validateMap(const std::string& k, const core::Value& raw, const Schema& schema,
                             const core::ResourceConfig& c) const;
  ValidateResult validatePrimitive(const std::string& k, const core::Value& raw,
                                   const Schema& schema, const core::ResourceConfig& c) const;

  // ---- Asking the user for missing settings (defined with the provider) ----
  base::Result<std::shared_ptr<core::ResourceConfig>> Input(
      const core::UIInputPtr& input, std::shared_ptr<core::ResourceConfig> c) const;
};

// Checks of map values (defined in validate.cc).
ValidateResult validateMapValues(const std::string& k, const core::Map& m, const Schema& schema);

// A default function reading the environment variable name at every call: its non-empty value
// as text, else fallback (possibly null). Never fails.
SchemaDefaultFunc EnvDefaultFunc(std::string name, core::Value fallback = nullptr);

// The value type of the values of a TypeMap attribute.
base::Result<ValueType> getValueType(const std::string& k, const Schema& schema);

// "^[a-z0-9_]+$".
bool isValidFieldName(std::string_view name);
// "alias", "version".
bool isReservedProviderFieldName(std::string_view name);
// "connection", "count", "depends_on", "lifecycle", "provider", "provisioner".
bool isReservedResourceFieldName(std::string_view name);

// A source-like rendering of an Elem value, for messages.
std::string ElemGoString(const Elem& e);
// A source-like rendering of a whole map ("map[string]*schema.Schema{...}"), for messages.
std::string SchemaMapGoString(const schemaMap& m);

}  // namespace schema
