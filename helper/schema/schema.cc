/*
 * Implements the behaviour of schema definitions: finding default and zero values, choosing the
 * hash function of a set, printing a definition as text, and checking a map of definitions for
 * contradictions. Printing and checking both follow Elem into nested definitions, so one call on
 * the outermost map covers the whole tree. The check stops at the first problem and returns it
 * with the field's name.
 */
#include "helper/schema/schema.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/strconv.h"
#include "core/format.h"
#include "helper/schema/field_addr.h"
#include "helper/schema/resource.h"
#include "helper/schema/serialize.h"
#include "helper/schema/set.h"

namespace schema {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// A function has no readable content, so only its presence is printed.
std::string FuncGoString(const char* type, bool present) {
  return fmt::format("({})({})", type, present ? "func" : "nil");
}

// An empty list is printed as nil, because a vector cannot tell "not set" from "set but empty".
std::string StringsGoString(const std::vector<std::string>& v) {
  return v.empty() ? std::string("[]string(nil)") : core::GoString(v);
}

}  // namespace

// Entries of an initializer list can't be moved from, so each schema is copied into an object of
// its own. If a name is repeated, the first entry stays.
schemaMap::schemaMap(std::initializer_list<std::pair<const std::string, Schema>> init) {
  for (const auto& [k, v] : init) emplace(k, std::make_shared<Schema>(v));
}

// A fixed Default wins and DefaultFunc is then not called. With neither, the result is null
// without an error, so a caller has to read null as "no default".
base::Result<core::Value> Schema::DefaultValue() const {
  if (!Default.IsNull()) return {Default, {}};
  if (DefaultFunc) {
    auto [v, err] = DefaultFunc();
    if (err) return {nullptr, base::Errorf("error loading default: {}", err.Text())};
    return {std::move(v), {}};
  }
  return {nullptr, {}};
}

// Doubled braces in the format print as single ones. Arguments are matched by position, so a new
// field must be added at the same place in both the text and the list below.
std::string Schema::GoString() const {
  return fmt::format(
      "*schema.Schema{{Type:schema.{}, Optional:{}, Required:{}, DiffSuppressFunc:{}, "
      "Default:{}, DefaultFunc:{}, Description:{}, InputDefault:{}, Computed:{}, ForceNew:{}, "
      "StateFunc:{}, Elem:{}, MaxItems:{}, MinItems:{}, PromoteSingle:{}, Set:{}, "
      "ComputedWhen:{}, ConflictsWith:{}, Deprecated:{}, Removed:{}, ValidateFunc:{}, "
      "Sensitive:{}}}",
      Type.String(), Bool(Optional), Bool(Required),
      FuncGoString("schema.SchemaDiffSuppressFunc", static_cast<bool>(DiffSuppressFunc)),
      Default.IsNull() ? std::string("interface {}(nil)") : core::GoString(Default),
      FuncGoString("schema.SchemaDefaultFunc", static_cast<bool>(DefaultFunc)),
      core::GoString(core::Value(Description)), core::GoString(core::Value(InputDefault)),
      Bool(Computed), Bool(ForceNew),
      FuncGoString("schema.SchemaStateFunc", static_cast<bool>(StateFunc)), ElemGoString(Elem),
      MaxItems, MinItems, Bool(PromoteSingle),
      FuncGoString("schema.SchemaSetFunc", static_cast<bool>(Set)), StringsGoString(ComputedWhen),
      StringsGoString(ConflictsWith), core::GoString(core::Value(Deprecated)),
      core::GoString(core::Value(Removed)),
      FuncGoString("schema.SchemaValidateFunc", static_cast<bool>(ValidateFunc)), Bool(Sensitive));
}

// Calls back into GoString and SchemaMapGoString for nested definitions, so a definition that
// contained itself would never finish. Null pointers are printed as typed nil values instead of
// being followed.
std::string ElemGoString(const Elem& e) {
  if (std::holds_alternative<ValueType>(e)) return "schema." + std::get<ValueType>(e).String();
  if (auto* s = std::get_if<SchemaPtr>(&e)) return *s ? (*s)->GoString() : "(*schema.Schema)(nil)";
  if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&e)) {
    if (!*r) return "(*schema.Resource)(nil)";
    // For a nested resource only the fields and the version are printed.
    return fmt::format("&schema.Resource{{Schema:{}, SchemaVersion:{}}}",
                       SchemaMapGoString((*r)->Schema), (*r)->SchemaVersion);
  }
  if (auto* m = std::get_if<std::shared_ptr<const schemaMap>>(&e))
    return *m ? SchemaMapGoString(**m) : "map[string]*schema.Schema(nil)";
  return "interface {}(nil)";
}

std::string SchemaMapGoString(const schemaMap& m) {
  std::string out = "map[string]*schema.Schema{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += core::GoString(core::Value(k));
    out += ':';
    // A null entry is printed, not skipped, so the text can be used in error messages about
    // incomplete maps.
    out += v ? v->GoString() : "(*schema.Schema)(nil)";
  }
  out += '}';
  return out;
}

// An explicit Set function comes first, then a hash derived from the element definition. If Elem
// is a bare value type or not set, there is nothing to derive it from and the result is null.
SchemaSetFunc Schema::SetFunc() const {
  if (Set) return Set;
  if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&Elem); r && *r) return HashResource(*r);
  if (auto* s = std::get_if<SchemaPtr>(&Elem); s && *s) return HashSchema(*s);
  return nullptr;
}

core::Value Schema::ZeroValue() const {
  // A set needs its hash function even when empty, so it can't come from the type alone. Every
  // call makes a new set, so callers do not share one.
  if (Type == TypeSet) return SetValue(std::make_shared<schema::Set>(SetFunc()));
  return Type.Zero();
}

// Both arguments are captured by value, so the function may outlive the caller's copies. The
// variable is read at each call, not when the schema is built.
SchemaDefaultFunc EnvDefaultFunc(std::string name, core::Value fallback) {
  return [name = std::move(name), fallback = std::move(fallback)]() -> base::Result<core::Value> {
    const char* v = std::getenv(name.c_str());
    // A variable that is set but empty counts as unset and gives the fallback. The text is copied
    // at once, as getenv's buffer may change later.
    if (v != nullptr && *v != '\0') return {core::Value(std::string(v)), {}};
    return {fallback, {}};
  };
}

// Finds the type of a map's values; k is used only in the error text. A map without Elem holds
// strings.
base::Result<ValueType> getValueType(const std::string& k, const Schema& schema) {
  const Elem& e = schema.Elem;
  if (std::holds_alternative<std::monostate>(e)) return {TypeString, {}};
  if (auto* t = std::get_if<ValueType>(&e)) return {*t, {}};
  // A nested schema gives the type through its own Elem, looked at one level deep. If that Elem is
  // itself a schema or resource, control falls through to the error at the end.
  if (auto* s = std::get_if<SchemaPtr>(&e); s && *s) {
    const Elem& inner = (*s)->Elem;
    if (std::holds_alternative<std::monostate>(inner)) return {TypeString, {}};
    if (auto* t = std::get_if<ValueType>(&inner)) return {*t, {}};
  }
  if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&e); r && *r) return {TypeString, {}};
  return {TypeInvalid, base::Errorf("{}: unexpected map value type: {}", k, ElemGoString(e))};
}

// Accepts ASCII lowercase letters, digits and underscores, so "disk_2" passes and "disk-2" or
// "Disk" does not. An empty name is refused explicitly, since the loop would let it through.
bool isValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// These names are well formed by isValidFieldName, so reserving them takes a separate check.
bool isReservedProviderFieldName(std::string_view name) {
  return name == "alias" || name == "version";
}

// The comparison is exact and covers whole names: "count" is reserved, "counter" is not.
bool isReservedResourceFieldName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "count",    "depends_on",
                                                "lifecycle",  "provider", "provisioner"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// The top map is where ConflictsWith paths begin. It is null on the outermost call, which then
// uses its own map, and is passed unchanged to nested checks so that paths stay absolute at any
// depth.
base::Error schemaMap::InternalValidate(const schemaMap* top) const {
  if (top == nullptr) top = this;
  for (const auto& [k, vp] : *this) {
    // A null entry gets the same message as one without a type, and must be caught before it is
    // dereferenced below.
    if (!vp) return base::Errorf("{}: Type must be specified", k);
    const Schema& v = *vp;
    if (v.Type == TypeInvalid) return base::Errorf("{}: Type must be specified", k);
    if (v.Optional && v.Required)
      return base::Errorf("{}: Optional or Required must be set, not both", k);
    if (v.Required && v.Computed) return base::Errorf("{}: Cannot be both Required and Computed", k);
    // After the two checks above, the allowed combinations are Required alone, Optional alone,
    // Computed alone, and Optional with Computed.
    if (!v.Required && !v.Optional && !v.Computed)
      return base::Errorf("{}: One of optional, required, or computed must be set", k);
    // Only the fixed Default is looked at here; DefaultFunc is not checked.
    if (v.Computed && !v.Default.IsNull()) return base::Errorf("{}: Default must be nil if computed", k);
    if (v.Required && !v.Default.IsNull())
      return base::Errorf("{}: Default cannot be set with Required", k);
    if (!v.ComputedWhen.empty() && !v.Computed)
      return base::Errorf("{}: ComputedWhen can only be set with Computed", k);
    if (!v.ConflictsWith.empty() && v.Required)
      return base::Errorf("{}: ConflictsWith cannot be set with Required", k);

    // Walks each dotted path from the top map. For "ports.0.from", "ports" is found and its
    // resource's fields become current, "0" is skipped as an index, and "from" is looked up among
    // those fields.
    for (const std::string& entry : v.ConflictsWith) {
      const schemaMap* current = top;
      const Schema* target = nullptr;
      size_t start = 0;
      while (true) {
        size_t dot = entry.find('.', start);
        std::string_view part(entry.data() + start,
                              (dot == std::string::npos ? entry.size() : dot) - start);
        // An index selects a list element and has no schema of its own, so the target stays at the
        // field before it.
        if (!IsDecimalInteger(part)) {
          auto it = current->find(part);
          if (it == current->end() || !it->second)
            return base::Errorf("{}: ConflictsWith references unknown attribute ({})", k, entry);
          // If the element is not a resource, current stays where it is and a further name is
          // looked up in the same map.
          target = it->second.get();
          if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&target->Elem); r && *r)
            current = &(*r)->Schema;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Reached when every part was a number, as in "0", so no field was ever looked up.
      if (target == nullptr)
        return base::Errorf("{}: ConflictsWith cannot find target attribute ({}), sm: {}", k,
                            entry, SchemaMapGoString(*current));
      // A required field is present in every valid configuration, so a conflict with it could
      // never be satisfied.
      if (target->Required)
        return base::Errorf("{}: ConflictsWith cannot contain Required attribute ({})", k, entry);
      if (!target->ComputedWhen.empty())
        return base::Errorf("{}: ConflictsWith cannot contain Computed(When) attribute ({})", k,
                            entry);
    }

    if (v.Type == TypeList || v.Type == TypeSet) {
      // A list or set must say what it holds; for a map, getValueType falls back to strings
      // instead.
      if (std::holds_alternative<std::monostate>(v.Elem))
        return base::Errorf("{}: Elem must be set for lists", k);
      if (!v.Default.IsNull()) return base::Errorf("{}: Default is not valid for lists or sets", k);
      if (v.Type == TypeList && v.Set) return base::Errorf("{}: Set can only be set for TypeSet", k);
      if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&v.Elem)) {
        // Checks the nested fields in turn; this and the call back into this method form the
        // recursion. The pointer may be null here and is passed on as it is.
        if (auto err = schema::InternalValidate(r->get(), top, true)) return err;
      } else if (auto* s = std::get_if<SchemaPtr>(&v.Elem); s && *s) {
        // Whether a value is required, optional or computed is decided by the list or set field
        // itself, not by its elements.
        if ((*s)->Computed || (*s)->Optional || (*s)->Required)
          return base::Errorf("{}: Elem must have only Type set", k);
      }
    } else if (v.MaxItems > 0 || v.MinItems > 0) {
      // Reached for every type other than lists and sets. A limit of 0 means none was set.
      return base::Errorf("{}: MaxItems and MinItems are only supported on lists or sets", k);
    }

    // A field that is computed and not optional can't be set by the user, so functions that work
    // on user input have no use there. With Optional also set, both are allowed.
    if (v.Computed && !v.Optional) {
      if (v.ValidateFunc)
        return base::Errorf(
            "{}: ValidateFunc is for validating user input, there's nothing to validate on "
            "computed-only field",
            k);
      if (v.DiffSuppressFunc)
        return base::Errorf(
            "{}: DiffSuppressFunc is for suppressing differences between config and state "
            "representation. There is no config for computed-only field, nothing to compare.",
            k);
    }
    if (v.ValidateFunc && (v.Type == TypeList || v.Type == TypeSet))
      return base::Errorf("{}: ValidateFunc is not yet supported on lists or sets.", k);
    // A field marked deprecated or removed skips the name check, so one called "Old-Name" can stay
    // in the schema to carry its message.
    if (v.Deprecated.empty() && v.Removed.empty() && !isValidFieldName(k))
      return base::Errorf(
          "{}: Field name may only contain lowercase alphanumeric characters & underscores.", k);
  }
  return {};
}

}  // namespace schema
