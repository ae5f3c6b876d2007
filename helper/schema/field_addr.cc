/*
 * Resolves attribute paths against a schema tree and turns paths and read levels into text. The
 * resolver starts at the root object and records one schema for each part of a non-empty address,
 * so entry i of a result belongs to part i, a pairing ConfigFieldReader uses to find the sets in a
 * path. A list, set or map only picks the schema for the part that follows it. A path that does
 * not fit the tree gives an empty vector, not an error.
 */
#include "helper/schema/field_addr.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "core/format.h"
#include "helper/schema/resource.h"

namespace schema {

namespace {

// Shared schemas of a bare type (counts, map values, untyped list elements).
SchemaPtr TypeSchema(ValueType t) {
  // Index i must hold the schema of type value i, because the lookup below uses the type as the
  // index. The table is built on first use and never deleted, so it stays usable during static
  // destruction.
  static const auto* kSchemas = [] {
    auto* v = new std::vector<SchemaPtr>();
    for (int i = 0; i <= 8; i++) v->push_back(std::make_shared<const Schema>(Schema{.Type = ValueType(i)}));
    return v;
  }();
  if (t >= 0 && t <= 8) return (*kSchemas)[static_cast<size_t>(t)];
  return std::make_shared<const Schema>(Schema{.Type = t});
}

SchemaPtr ObjectSchema(std::shared_ptr<const schemaMap> fields) {
  return std::make_shared<const Schema>(Schema{.Type = typeObject, .Elem = std::move(fields)});
}

}  // namespace

bool IsDecimalInteger(std::string_view s) {
  auto [v, err] = base::ParseInt(s, 10, 0);
  (void)v;
  return err.ok();
}

std::vector<SchemaPtr> addrToSchema(const FieldAddress& addr, const schemaMap& m) {
  if (addr.empty()) {
    // Non-owning: the caller keeps m alive while it uses the result.
    return {ObjectSchema(std::shared_ptr<const schemaMap>(std::shared_ptr<const schemaMap>(), &m))};
  }
  std::vector<SchemaPtr> result;
  result.reserve(addr.size());
  // The current schema; null stands for the root object over m.
  SchemaPtr current;
  size_t i = 0;
  while (i < addr.size()) {
    std::string_view k = addr[i++];
    size_t left = addr.size() - i;
    while (true) {  // runs again for the same part after an object field lookup
      if (current) result.push_back(current);
      ValueType t = current ? current->Type : typeObject;
      if (IsPrimitive(t)) {
        if (left > 0) return {};
      } else if (t == TypeList || t == TypeSet) {
        bool isIndex = left > 0 && addr[i] == "#";
        const Elem& e = current->Elem;
        if (auto* r = std::get_if<std::shared_ptr<const Resource>>(&e); r && *r) {
          // The aliasing pointer addresses the field map but shares ownership of the Resource, so
          // the synthetic object keeps its fields alive.
          current = ObjectSchema(std::shared_ptr<const schemaMap>(*r, &(*r)->Schema));
        } else if (auto* s = std::get_if<SchemaPtr>(&e); s && *s) {
          current = *s;
        } else if (auto* vt = std::get_if<ValueType>(&e)) {
          current = TypeSchema(*vt);
        } else if (!isIndex) {
          if (left == 0) return result;
          // Without an element type, a single decimal part still reads as text: untyped.2 gives
          // TypeList, TypeString, while untyped.x and untyped.2.x give nothing.
          if (left == 1 && IsDecimalInteger(addr[i])) {
            current = TypeSchema(TypeString);
          } else {
            return {};
          }
        }
        // The count replaces the element schema chosen above, so ports.# ends in TypeInt although
        // the members are objects.
        if (isIndex) current = TypeSchema(TypeInt);
      } else if (t == TypeMap) {
        if (left > 0) {
          auto* vt = std::get_if<ValueType>(&current->Elem);
          current = TypeSchema(vt ? *vt : TypeString);
        }
      } else if (t == typeObject) {
        // An object inside a list or set was entered by its index part, so the field name is the
        // next part. For ports.3.from, "3" pushes the object and "from" is then taken here; for
        // ports.3 no part is left and the object is the last entry.
        if (result.size() > 1) {
          ValueType prev = result[result.size() - 2]->Type;
          if (prev == TypeList || prev == TypeSet) {
            if (left == 0) return result;
            k = addr[i++];
            left--;
          }
        }
        const schemaMap* fields = &m;
        if (current) {
          auto* f = std::get_if<std::shared_ptr<const schemaMap>>(&current->Elem);
          if (!f || !*f) return {};
          fields = f->get();
        }
        auto it = fields->find(k);
        if (it == fields->end() || !it->second) return {};
        current = it->second;
        continue;
      }
      // Any other type resolves no further.
      break;
    }
  }
  return result;
}

FieldAddress SplitKey(std::string_view key) {
  FieldAddress out;
  // The loop below would turn an empty key into one empty part, which is a different address.
  if (key.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(key.substr(start));
      return out;
    }
    out.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string JoinAddress(const FieldAddress& addr) {
  std::string out;
  for (size_t i = 0; i < addr.size(); i++) {
    if (i > 0) out += '.';
    out += addr[i];
  }
  return out;
}

std::string AddressGoString(const FieldAddress& addr) { return core::GoString(addr); }

std::string getSourceString(getSource s) {
  switch (s) {
    case getSourceState: return "getSourceState";
    case getSourceConfig: return "getSourceConfig";
    case getSourceDiff: return "getSourceDiff";
    case getSourceSet: return "getSourceSet";
    case getSourceExact: return "getSourceExact";
    case getSourceLevelMask: return "getSourceLevelMask";
  }
  // A combination of levels has no name of its own: 18, which is 16 + 2, prints as getSource(18).
  return fmt::format("getSource({})", s);
}

}  // namespace schema
