// Validation of a configuration against a schema map. Every attribute contributes its own
// warnings and errors, and all of them are returned together; within one attribute the first
// failing check is its only error. Values still unknown at this point (they contain the unknown
// value marker) pass wherever their final form cannot be judged yet.

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/strconv.h"
#include "core/format.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/field_reader.h"
#include "helper/schema/resource.h"
#include "helper/schema/schema.h"

namespace schema {

namespace {

ValidateResult OneError(base::Error err) {
  ValidateResult r;
  r.errors.push_back(std::move(err));
  return r;
}

void Append(ValidateResult& into, ValidateResult&& from) {
  for (auto& w : from.warnings) into.warnings.push_back(std::move(w));
  for (auto& e : from.errors) into.errors.push_back(std::move(e));
}

// The kind of a configuration value as one lower-case word, for messages.
const char* KindName(const core::Value& v, bool found) {
  if (!found) return "invalid";
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      return "invalid";
    case core::Value::Kind::kBool:
      return "bool";
    case core::Value::Kind::kInt:
      return "int";
    case core::Value::Kind::kFloat:
      return "float64";
    case core::Value::Kind::kString:
      return "string";
    case core::Value::Kind::kList:
      return "slice";
    case core::Value::Kind::kMap:
      return "map";
    case core::Value::Kind::kObject:
      return "ptr";
  }
  return "invalid";
}

base::Error CannotConvert(const core::Value& v, const char* want) {
  return base::Errorf("cannot convert {} ({}) to {}", core::GoString(v), KindName(v, true), want);
}

// The loose conversions that configuration values get: numbers and truth values convert into
// each other, texts parse. A null value converts to the type's zero value.
base::Result<core::Value> WeakToBool(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      return {core::Value(false), {}};
    case core::Value::Kind::kBool:
      return {v, {}};
    case core::Value::Kind::kInt:
      return {core::Value(v.AsInt() != 0), {}};
    case core::Value::Kind::kFloat:
      return {core::Value(v.AsFloat() != 0), {}};
    case core::Value::Kind::kString: {
      if (v.AsString().empty()) return {core::Value(false), {}};
      auto [b, err] = base::ParseBool(v.AsString());
      if (err) return {{}, base::Errorf("cannot parse {} as bool: {}", base::Quote(v.AsString()), err)};
      return {core::Value(b), {}};
    }
    default:
      return {{}, CannotConvert(v, "bool")};
  }
}

base::Result<core::Value> WeakToInt(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      return {core::Value(int64_t{0}), {}};
    case core::Value::Kind::kBool:
      return {core::Value(int64_t{v.AsBool() ? 1 : 0}), {}};
    case core::Value::Kind::kInt:
      return {v, {}};
    case core::Value::Kind::kFloat: {
      const double f = std::trunc(v.AsFloat());
      // Outside this range the conversion has no integer to give.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
        return {{}, base::Errorf("cannot convert {} to int: value out of range",
                                 core::GoString(v))};
      }
      return {core::Value(static_cast<int64_t>(f)), {}};
    }
    case core::Value::Kind::kString: {
      auto [i, err] = base::ParseInt(v.AsString(), 0, 64);
      if (err) return {{}, base::Errorf("cannot parse {} as int: {}", base::Quote(v.AsString()), err)};
      return {core::Value(i), {}};
    }
    default:
      return {{}, CannotConvert(v, "int")};
  }
}

base::Result<core::Value> WeakToFloat(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      return {core::Value(0.0), {}};
    case core::Value::Kind::kBool:
      return {core::Value(v.AsBool() ? 1.0 : 0.0), {}};
    case core::Value::Kind::kInt:
      return {core::Value(static_cast<double>(v.AsInt())), {}};
    case core::Value::Kind::kFloat:
      return {v, {}};
    case core::Value::Kind::kString: {
      auto [f, err] = base::ParseFloat(v.AsString());
      if (err) {
        return {{}, base::Errorf("cannot parse {} as float: {}", base::Quote(v.AsString()), err)};
      }
      return {core::Value(f), {}};
    }
    default:
      return {{}, CannotConvert(v, "float64")};
  }
}

base::Result<core::Value> WeakToText(const core::Value& v) {
  auto [text, err] = WeakToString(v);
  if (err) return {{}, CannotConvert(v, "string")};
  return {core::Value(std::move(text)), {}};
}

// The weak conversion to a primitive type. Any other type is a fault of the declaration, which
// no configuration can cause; it is reported as an error rather than ignored.
base::Result<core::Value> WeakDecode(const core::Value& v, ValueType t) {
  switch (static_cast<int>(t)) {
    case TypeBool:
      return WeakToBool(v);
    case TypeInt:
      return WeakToInt(v);
    case TypeFloat:
      return WeakToFloat(v);
    case TypeString:
      return WeakToText(v);
    default:
      return {{}, base::Errorf("unsupported value type {}", t.String())};
  }
}

// Validation is what tells a single value from a list or an object, so it looks up paths
// through single values as a matter of course ("ps.0" of a promoted list given as 5): such a
// path is simply not found, never a fault to log.
core::ConfigValue Lookup(const core::ResourceConfig& c, std::string_view path) {
  base::Error notFound;
  return c.Get(path, &notFound);
}

bool IsUnknown(const core::ResourceConfig& c, std::string_view path) {
  base::Error notFound;
  return c.IsComputed(path, &notFound);
}

// A configuration value found by key, without copying it where the key names a top-level
// entry (the whole configuration, or one attribute): those may hold thousands of elements and
// are looked at once per validation. Deeper keys go through the configuration's own lookup.
class Found {
 public:
  Found(const Found&) = delete;  // may point into itself
  Found& operator=(const Found&) = delete;

  Found(const core::ResourceConfig& c, const std::string& k) {
    if (k.empty()) {
      // The whole configuration; its written form when any value in it is still unknown.
      bool unknown = false;
      for (const auto& [key, v] : c.Config) {
        if (key == core::UnknownValue || core::ContainsUnknown(v)) {
          unknown = true;
          break;
        }
      }
      whole_ = unknown ? &c.Raw : &c.Config;
      computed_ = unknown;
      found_ = true;
      return;
    }
    if (k.find('.') == std::string::npos) {
      auto it = c.Config.find(k);
      computed_ = it != c.Config.end() && !it->second.IsNull() && core::ContainsUnknown(it->second);
      const core::Map& from = computed_ ? c.Raw : c.Config;
      auto at = computed_ ? from.find(k) : it;
      if (at != from.end()) {
        value_ = &at->second;
        found_ = true;
      }
      return;
    }
    core::ConfigValue v = Lookup(c, k);
    found_ = v.found;
    owned_ = std::move(v.value);
    value_ = &owned_;
    computed_ = IsUnknown(c, k);
  }

  bool found() const { return found_; }
  // The value, or null when not found. For the whole configuration use map().
  const core::Value& value() const {
    static const core::Value kNull;
    return value_ ? *value_ : kNull;
  }
  const core::Map* map() const { return whole_ ? whole_ : (found_ ? value().GetMap() : nullptr); }
  bool computed() const { return computed_; }

  void Replace(core::Value v) {
    owned_ = std::move(v);
    value_ = &owned_;
    found_ = !owned_.IsNull();
  }

 private:
  const core::Map* whole_ = nullptr;
  const core::Value* value_ = nullptr;
  core::Value owned_;
  bool found_ = false;
  bool computed_ = false;
};

}  // namespace

ValidateResult schemaMap::Validate(const core::ResourceConfig& c) const {
  return validateObject("", *this, c);
}

ValidateResult schemaMap::validateObject(const std::string& k, const schemaMap& schema,
                                         const core::ResourceConfig& c) const {
  Found raw(c, k);
  const core::Map* m = raw.map();
  if (!m && !raw.computed()) {
    return OneError(base::Errorf("{}: expected object, got {}", k, KindName(raw.value(), raw.found())));
  }

  ValidateResult result;
  for (const auto& [name, s] : schema) {
    Append(result, validate(k.empty() ? name : k + "." + name, *s, c));
  }

  if (m) {
    for (const auto& [key, unused] : *m) {
      // Operation timeouts are read by the lifecycle, not declared in any schema.
      if (key == "timeouts" || schema.find(key) != schema.end()) continue;
      result.errors.push_back(base::Errorf("{}: invalid or unknown key: {}", k, key));
    }
  }
  return result;
}

ValidateResult schemaMap::validate(const std::string& k, const Schema& schema,
                                   const core::ResourceConfig& c) const {
  Found raw(c, k);
  if (!raw.found() && schema.DefaultFunc) {
    auto [v, err] = schema.DefaultFunc();
    if (err) return OneError(base::Errorf("{}, error loading default: {}", base::Quote(k), err));
    raw.Replace(std::move(v));
  }

  if (!raw.found()) {
    if (schema.Required) return OneError(base::Errorf("{}: required field is not set", base::Quote(k)));
    return {};
  }

  if (!schema.Required && !schema.Optional) {
    return OneError(base::Errorf("{}: this field cannot be set", base::Quote(k)));
  }

  if (auto err = validateConflictingAttributes(k, schema, c)) return OneError(std::move(err));

  return validateType(k, raw.value(), schema, c);
}

base::Error schemaMap::validateConflictingAttributes(const std::string& k, const Schema& schema,
                                                     const core::ResourceConfig& c) const {
  for (const std::string& path : schema.ConflictsWith) {
    core::ConfigValue v = Lookup(c, path);
    if (v.found) {
      return base::Errorf("{}: conflicts with {} ({})", base::Quote(k), path, core::GoString(v.value));
    }
  }
  return {};
}

ValidateResult schemaMap::validateType(const std::string& k, const core::Value& raw,
                                       const Schema& schema, const core::ResourceConfig& c) const {
  ValidateResult r;
  if (schema.Type == TypeList || schema.Type == TypeSet) {
    r = validateList(k, raw, schema, c);
  } else if (schema.Type == TypeMap) {
    r = validateMap(k, raw, schema, c);
  } else {
    r = validatePrimitive(k, raw, schema, c);
  }

  if (!schema.Deprecated.empty()) {
    r.warnings.push_back(fmt::format("{}: [DEPRECATED] {}", base::Quote(k), schema.Deprecated));
  }
  if (!schema.Removed.empty()) {
    r.errors.push_back(base::Errorf("{}: [REMOVED] {}", base::Quote(k), schema.Removed));
  }
  return r;
}

ValidateResult schemaMap::validateList(const std::string& k, const core::Value& raw,
                                       const Schema& schema, const core::ResourceConfig& c) const {
  core::List promoted;
  const core::List* list = raw.GetList();
  if (!list && schema.PromoteSingle) {
    promoted.push_back(raw);
    list = &promoted;
  }
  if (!list) return OneError(base::Errorf("{}: should be a list", k));

  const size_t n = list->size();
  if (schema.MaxItems > 0 && n > static_cast<size_t>(schema.MaxItems)) {
    return OneError(base::Errorf("{}: attribute supports {} item maximum, config has {} declared", k,
                                 schema.MaxItems, n));
  }
  if (schema.MinItems > 0 && n < static_cast<size_t>(schema.MinItems)) {
    return OneError(base::Errorf("{}: attribute supports {} item as a minimum, config has {} declared",
                                 k, schema.MinItems, n));
  }

  const auto* res = std::get_if<std::shared_ptr<const Resource>>(&schema.Elem);
  const auto* elem = std::get_if<std::shared_ptr<const Schema>>(&schema.Elem);
  ValidateResult result;
  for (size_t i = 0; i < n; i++) {
    const std::string key = fmt::format("{}.{}", k, i);
    if (res && *res) {
      Append(result, validateObject(key, (*res)->Schema, c));
    } else if (elem && *elem) {
      core::ConfigValue found = Lookup(c, key);
      Append(result, validateType(key, found.found ? found.value : (*list)[i], **elem, c));
    }
  }
  return result;
}

ValidateResult schemaMap::validateMap(const std::string& k, const core::Value& raw,
                                      const Schema& schema, const core::ResourceConfig& c) const {
  switch (raw.kind()) {
    case core::Value::Kind::kString: {
      // A text in place of a map is a reference the host has not resolved yet, unless it is
      // the configured value itself.
      core::ConfigValue v = Lookup(c, k);
      if (v.found && v.value == raw && !IsUnknown(c, k)) {
        return OneError(base::Errorf("{}: should be a map", k));
      }
      return {};
    }
    case core::Value::Kind::kMap: {
      ValidateResult r = validateMapValues(k, raw.AsMap(), schema);
      if (!r.errors.empty()) return r;
      if (schema.ValidateFunc) return schema.ValidateFunc(raw, k);
      return {};
    }
    case core::Value::Kind::kList: {
      core::Map merged;
      for (const core::Value& e : raw.AsList()) {
        const core::Map* m = e.GetMap();
        if (!m) return OneError(base::Errorf("{}: should be a map", k));
        ValidateResult r = validateMapValues(k, *m, schema);
        if (!r.errors.empty()) return r;
        for (const auto& [mk, mv] : *m) merged[mk] = mv;
      }
      if (schema.ValidateFunc) return schema.ValidateFunc(core::Value(std::move(merged)), k);
      return {};
    }
    default:
      return OneError(base::Errorf("{}: should be a map", k));
  }
}

ValidateResult validateMapValues(const std::string& k, const core::Map& m, const Schema& schema) {
  for (const auto& [key, raw] : m) {
    auto [valueType, err] = getValueType(k, schema);
    if (err) return OneError(std::move(err));
    if (!IsPrimitive(valueType)) {
      return OneError(base::Errorf("{}: unsupported map value type: {}", k, valueType.String()));
    }
    auto [unused, cerr] = WeakDecode(raw, valueType);
    if (cerr) return OneError(base::Errorf("{} ({}): {}", k, key, cerr));
  }
  return {};
}

ValidateResult schemaMap::validatePrimitive(const std::string& k, const core::Value& raw,
                                            const Schema& schema,
                                            const core::ResourceConfig& c) const {
  if (raw.IsList()) return OneError(base::Errorf("{} must be a single value, not a list", k));
  if (raw.IsMap()) return OneError(base::Errorf("{} must be a single value, not a map", k));

  // An unknown value has no final form to check yet.
  if (IsUnknown(c, k)) return {};

  auto [decoded, err] = WeakDecode(raw, schema.Type);
  if (err) return OneError(base::Errorf("{}: {}", k, err));

  if (schema.ValidateFunc) return schema.ValidateFunc(decoded, k);
  return {};
}

}  // namespace schema
