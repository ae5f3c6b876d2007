/*
 * Answers typed reads from a resource configuration, where sets are written as lists. An outside
 * address is first resolved to schemas, then its member codes are replaced by list indexes, and
 * the type of the last schema picks the read. Lists, sets and objects read their parts through
 * nestedConfigFieldReader, which skips the replacement because those addresses already hold
 * indexes. The code-to-index maps are filled by readSet, on demand, and shared by later reads
 * through the same reader.
 */
#include "helper/schema/field_reader_config.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/resource_config.h"
#include "helper/schema/resource.h"
#include "helper/schema/set.h"

namespace schema {

base::Result<FieldReadResult> ConfigFieldReader::ReadField(const FieldAddress& address) {
  // Addresses from outside may hold member codes, so they take the translating path.
  return readField(address, false);
}

uint64_t ConfigFieldReader::listCountBound(const FieldAddress& list) {
  core::ConfigValue found = Config->Get(JoinAddress(list));
  // The length comes from the list value itself and not from its "#" key, so the count is checked
  // against something independent of it.
  const core::List* l = found.found ? found.value.GetList() : nullptr;
  return l ? l->size() : 0;
}

base::Result<FieldReadResult> ConfigFieldReader::readField(const FieldAddress& address,
                                                           bool nested) {
  auto schemaList = addrToSchema(address, *Schema);
  if (schemaList.empty()) return {};
  FieldAddress addr = address;

  if (!nested) {
    // The configuration holds sets as lists in written order: a member code in the address
    // becomes the member's list index.
    for (size_t i = 0; i + 1 < schemaList.size(); i++) {
      const schema::Schema& v = *schemaList[i];
      if (v.Type != TypeSet || addr[i + 1] == "#") continue;
      FieldAddress setAddr(addr.begin(), addr.begin() + static_cast<ptrdiff_t>(i) + 1);
      std::string setKey = JoinAddress(setAddr);
      auto found = indexMaps_.find(setKey);
      if (found == indexMaps_.end()) {
        // The set is read here only for its side effect of filling indexMaps_.
        auto [r, err] = readSet(setAddr, v);
        (void)r;
        if (err) return {{}, err};
        found = indexMaps_.find(setKey);
        // readSet stores no map for a set that is absent or wholly unknown, so no member can be
        // located and the field reads as absent.
        if (found == indexMaps_.end()) return {};
      }
      auto index = found->second.find(addr[i + 1]);
      // A code that no member produced is an absent field, not an error.
      if (index == found->second.end()) return {};
      addr[i + 1] = std::to_string(index->second);
    }
  }

  std::string k = JoinAddress(addr);
  const schema::Schema& s = *schemaList.back();

  // The single element of a promoted list may be written as the bare value.
  if (!addr.empty() && addr.back() == "0" && schemaList.size() > 1) {
    const schema::Schema& list = *schemaList[schemaList.size() - 2];
    if (list.Type == TypeList && list.PromoteSingle) {
      FieldAddress listAddr(addr.begin(), addr.end() - 1);
      // For tags.0 this tries the key tags. If a real list is written there, its conversion to
      // text fails, and the ordinary read of tags.0 follows.
      auto result = readPrimitive(JoinAddress(listAddr), s);
      if (result.err.ok()) return result;
    }
  }

  nestedConfigFieldReader nestedReader(this);
  switch (s.Type) {
    case TypeBool:
    case TypeInt:
    case TypeFloat:
    case TypeString:
      return readPrimitive(k, s);
    case TypeList:
      if (s.PromoteSingle) {
        if (auto* elem = std::get_if<SchemaPtr>(&s.Elem); elem && *elem) {
          auto [result, err] = readPrimitive(k, **elem);
          // A bare value such as "a" is returned as the list holding just "a", with its Computed
          // flag kept. A failed or absent read goes on to the ordinary list read.
          if (err.ok() && result.Exists) {
            result.Value = core::List{std::move(result.Value)};
            return {std::move(result), {}};
          }
        }
      }
      // The nested reader is required here: on the translating path, an index such as 0 under a
      // set would be looked up as a member code and not found.
      return readListField(nestedReader, addr, s);
    case TypeMap:
      return readMap(k, s);
    case TypeSet:
      return readSet(addr, s);
    case typeObject: {
      auto* fields = std::get_if<std::shared_ptr<const schemaMap>>(&s.Elem);
      if (!fields || !*fields) return {};
      return readObjectField(nestedReader, addr, **fields);
    }
  }
  return {{}, base::Errorf("Unknown type: {}", s.Type.String())};
}

base::Result<FieldReadResult> ConfigFieldReader::readPrimitive(const std::string& key,
                                                               const schema::Schema& s) {
  auto got = Config->Get(key);
  core::Value raw = std::move(got.value);
  if (!got.found) {
    // The default applies only when the key is not found. It then goes through the same text
    // conversion as a written value, and a null default leaves the field absent.
    auto [def, err] = s.DefaultValue();
    if (err) return {{}, base::Errorf("{}, error loading default: {}", key, err.Text())};
    if (def.IsNull()) return {};
    raw = std::move(def);
  }
  auto [text, err] = WeakToString(raw);
  if (err) return {{}, err};
  // An unknown value still exists: the result has Exists and Computed set, and for types other
  // than text its Value is null.
  bool computed = Config->IsComputed(key);
  auto [v, cerr] = stringToPrimitive(text, computed, s);
  if (cerr) return {{}, cerr};
  return {{.Value = std::move(v), .Exists = true, .Computed = computed}, {}};
}

base::Result<FieldReadResult> ConfigFieldReader::readMap(const std::string& key,
                                                         const schema::Schema& s) {
  auto rawGot = Config->GetRaw(key);
  core::Value mraw = std::move(rawGot.value);
  if (!rawGot.found) {
    if (!Config->Get(key).found) return {};
    // Not in the written form: the map came out of an interpolation.
    mraw = std::string("${INTERPOLATED}");
  }

  core::Map result;
  bool computed = false;
  auto scanMap = [&](const core::Map& m, const std::string& prefix) {
    for (const auto& [ik, unused] : m) {
      (void)unused;
      std::string sub = prefix + ik;
      if (Config->IsComputed(sub)) {
        // One unknown entry makes the whole map unknown, so scanning this block can stop; what was
        // collected so far is dropped at the end.
        computed = true;
        break;
      }
      // When several blocks hold the same key, the later block replaces the value of the earlier
      // one.
      result.insert_or_assign(ik, Config->Get(sub).value);
    }
  };

  if (mraw.IsString()) {
    auto v = Config->Get(key);
    // Text that did not evaluate to a map is treated as a map that is not known yet.
    if (!v.value.IsMap()) return {{.Exists = true, .Computed = true}, {}};
    result = v.value.AsMap();
  } else if (mraw.IsList()) {
    const core::List& list = mraw.AsList();
    // All elements are checked before any is scanned, because AsMap below needs each of them to be
    // a map.
    for (const auto& inner : list)
      if (!inner.IsMap()) return {{}, base::Errorf("unknown type: {}", core::GoString(mraw))};
    for (size_t i = 0; i < list.size(); i++)
      scanMap(list[i].AsMap(), fmt::format("{}.{}.", key, i));
  } else if (mraw.IsMap()) {
    scanMap(mraw.AsMap(), key + ".");
  } else {
    return {{}, base::Errorf("unknown type: {}", core::GoString(mraw))};
  }

  if (mapValuesToPrimitive(result, s)) return {};
  FieldReadResult out{.Exists = true, .Computed = computed};
  if (!computed) out.Value = std::move(result);
  return {std::move(out), {}};
}

base::Result<FieldReadResult> ConfigFieldReader::readSet(const FieldAddress& address,
                                                         const schema::Schema& s) {
  std::map<std::string, int> indexMap;
  core::Value zero = s.ZeroValue();
  // The members are added through this pointer and zero is what gets returned, so both must refer
  // to the same set.
  SetPtr set = AsSet(zero);
  nestedConfigFieldReader nestedReader(this);
  auto [raw, err] = readListField(nestedReader, address, s);
  if (err) return {{}, err};
  if (!raw.Exists) return {{.Value = zero}, {}};
  // This covers a list whose count is unknown. Unknown values inside single members are detected
  // one by one below.
  if (raw.Computed) return {{.Value = zero, .Exists = true, .Computed = true}, {}};

  std::string key = JoinAddress(address);
  const core::List& list = raw.Value.AsList();
  for (size_t i = 0; i < list.size(); i++) {
    bool computed = hasComputedSubKeys(fmt::format("{}.{}", key, i), s);
    std::string code = set->add(list[i], computed);
    // The code returned by add is the one a caller will later use in an address. If two elements
    // get the same code, the later index is kept.
    indexMap[code] = static_cast<int>(i);
  }
  // Reading a set again replaces its map, so the indexes match the latest read.
  indexMaps_.insert_or_assign(key, std::move(indexMap));
  return {{.Value = zero, .Exists = true}, {}};
}

bool ConfigFieldReader::hasComputedSubKeys(const std::string& key, const schema::Schema& s) const {
  auto* r = std::get_if<std::shared_ptr<const Resource>>(&s.Elem);
  // Only members with a Resource have fields to check, so a set of plain values is reported as
  // having none unknown.
  if (!r || !*r) return false;
  for (const auto& [k, fs] : (*r)->Schema) {
    std::string sub = key + "." + k;
    if (Config->IsComputed(sub)) return true;
    if (fs && hasComputedSubKeys(sub, *fs)) return true;
  }
  return false;
}

}  // namespace schema
