/*
 * Turns a value into a text shaped by its schema and hashes that text, which gives set members
 * their hash codes. The functions returned by HashSchema and HashResource start with an empty
 * buffer, and the serializers append to it. They call each other: a schema's type picks the form,
 * members of lists and sets go through Elem to a schema or resource, and a resource leads back to
 * the schemas of its attributes. Changing a separator or a number format changes the hash codes.
 */
#include "helper/schema/serialize.h"

#include "base/log.h"
#include "helper/hashcode/hashcode.h"
#include "helper/schema/field_reader.h"
#include "helper/schema/float_text.h"
#include "helper/schema/resource.h"
#include "helper/schema/set.h"

namespace schema {

namespace {

// Values normally arrive in the typed forms of the field readers; a provider's own Set of
// loosely typed values is read with the usual weak conversions instead of being rejected.
int64_t AsInt(const core::Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) return TruncateToInt(v.AsFloat()).value_or(0);
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  return 0;
}

double AsFloat(const core::Value& v) {
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsInt()) return static_cast<double>(v.AsInt());
  return 0;
}

bool AsBool(const core::Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt() != 0;
  if (v.IsFloat()) return v.AsFloat() != 0;
  return false;
}

core::List ListOf(const core::Value& v) {
  if (v.IsList()) return v.AsList();
  if (auto s = AsSet(v)) return s->List();
  return {};
}

void SerializeMapForHash(std::string& buf, const core::Value& v) {
  buf += '[';
  if (v.IsMap()) {
    // core::Map is ordered by key bytes already.
    for (const auto& [k, val] : v.AsMap()) {
      // A null entry leaves no trace, so a map holding only nulls gives "[]", like an empty one.
      if (val.IsNull()) continue;
      switch (val.kind()) {
        case core::Value::Kind::kInt:
          buf += k + ":" + std::to_string(val.AsInt()) + ";";
          break;
        case core::Value::Kind::kFloat:
          buf += k + ":" + FormatFloatGeneral(val.AsFloat(), 'e') + ";";
          break;
        case core::Value::Kind::kString:
          buf += k + ":" + val.AsString() + ";";
          break;
        case core::Value::Kind::kBool:
          // Maps of TypeBool elements read back as bools; they hash as a TypeBool value does.
          buf += k + ":" + (val.AsBool() ? "1" : "0") + ";";
          break;
        default:
          base::Log().Printf("[ERR] unknown value type in TypeMap {}", ValueKindName(val));
          break;
      }
    }
  }
  buf += ']';
}

}  // namespace

// The schema's type, not the value's kind, picks the form: the integer 1 under TypeBool gives
// "1;", and a list of the strings a and b gives "(a;b;);".
void SerializeValueForHash(std::string& buf, const core::Value& v, const Schema& schema) {
  if (v.IsNull()) {
    buf += ';';
    return;
  }
  switch (schema.Type) {
    case TypeBool:
      buf += AsBool(v) ? '1' : '0';
      break;
    case TypeInt:
      buf += std::to_string(AsInt(v));
      break;
    case TypeFloat:
      buf += FormatFloatGeneral(AsFloat(v), 'e');
      break;
    case TypeString:
      if (v.IsString()) {
        buf += v.AsString();
      } else if (auto [s, err] = WeakToString(v); err.ok()) {
        buf += s;
      }
      break;
    case TypeList:
      buf += '(';
      for (const auto& e : ListOf(v)) serializeCollectionMemberForHash(buf, e, schema.Elem);
      buf += ')';
      break;
    case TypeMap:
      SerializeMapForHash(buf, v);
      break;
    case TypeSet: {
      buf += '{';
      SetPtr s = AsSet(v);
      // A plain list is first made into a set with the attribute's own hash function, so its
      // members come out through List() as those of a real set do.
      if (!s && v.IsList()) s = Set::New(schema.SetFunc(), v.AsList());
      if (s)
        for (const auto& e : s->List()) serializeCollectionMemberForHash(buf, e, schema.Elem);
      buf += '}';
      break;
    }
    default:
      base::Log().Print("[ERR] unknown schema type to serialize");
      break;
  }
  buf += ';';
}

void SerializeResourceForHash(std::string& buf, const core::Value& v, const Resource& resource) {
  if (v.IsNull()) return;
  static const core::Map kEmpty;
  const core::Map& m = v.IsMap() ? v.AsMap() : kEmpty;
  static const core::Value kNull;
  for (const auto& [k, s] : resource.Schema) {  // ordered by name bytes
    // Attributes that are only Computed are left out, so a member hashes the same before and after
    // such a value is known.
    if (!s || (!s->Required && !s->Optional)) continue;
    buf += k;
    buf += ':';
    auto it = m.find(k);
    // A missing attribute is written like a null one: an optional port gives "port:;" when absent
    // and "port:80;" when set to 80.
    SerializeValueForHash(buf, it == m.end() ? kNull : it->second, *s);
  }
}

// Resource members are enclosed, as in "<port:80;>;", while schema members end with their own
// semicolon.
void serializeCollectionMemberForHash(std::string& buf, const core::Value& v, const Elem& elem) {
  if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&elem); r && *r) {
    buf += '<';
    SerializeResourceForHash(buf, v, **r);
    buf += ">;";
    return;
  }
  if (auto* s = std::get_if<SchemaPtr>(&elem); s && *s) {
    SerializeValueForHash(buf, v, **s);
    return;
  }
  base::Log().Printf("[ERR] invalid element type: {}", ElemGoString(elem));
}

SchemaSetFunc HashSchema(std::shared_ptr<const Schema> schema) {
  // The captured pointer keeps the schema alive as long as the function exists; it must not be
  // null, as each call dereferences it.
  return [schema = std::move(schema)](const core::Value& v) {
    std::string buf;
    SerializeValueForHash(buf, v, *schema);
    return hashcode::String(buf);
  };
}

SchemaSetFunc HashResource(std::shared_ptr<const Resource> resource) {
  return [resource = std::move(resource)](const core::Value& v) {
    std::string buf;
    SerializeResourceForHash(buf, v, *resource);
    return hashcode::String(buf);
  };
}

}  // namespace schema
