/*
 * Flattens a typed value into dotted text keys. WriteField checks the address under the lock, then
 * set() picks a setter by schema type; the list, map, set and object setters add one address part
 * and call set() again until primitives put their text into result_. A non-null list, map or set
 * writes its count after its members, so a failure on the way leaves the earlier count. The
 * private methods expect lock_ to be held and never take it, since the mutex is not recursive.
 * Failed list and object writes are undone through clear(), which writes nulls back through set().
 */
#include "helper/schema/field_writer_map.h"

#include <cstdint>
#include <optional>

#include "base/format.h"
#include "helper/schema/field_reader_map.h"
#include "helper/schema/float_text.h"
#include "helper/schema/set.h"

namespace schema {

namespace {

base::Error Unconvertible(const char* want, const core::Value& v) {
  return base::Errorf("expected type '{}', got unconvertible type '{}'", want, ValueKindName(v));
}

// Strict conversions: a value is only taken in a form that needs no reinterpretation.
base::Result<std::string> StrictText(const core::Value& v, ValueType t) {
  switch (t) {
    case TypeBool:
      if (!v.IsBool()) return {"", Unconvertible("bool", v)};
      return {v.AsBool() ? "true" : "false", {}};
    case TypeInt: {
      std::optional<int64_t> i;
      if (v.IsInt()) {
        i = v.AsInt();
      } else if (v.IsFloat()) {
        // Drops the fraction, so 7.9 is stored as "7"; NaN and values beyond 64 bits give an empty
        // optional, which the range check below refuses.
        i = TruncateToInt(v.AsFloat());
      } else {
        return {"", Unconvertible("int", v)};
      }
      // Stored integers are read back as 32-bit values: a wider one would make every later
      // read of the attribute fail, so it is refused here, before it reaches the state.
      if (!i || *i < INT32_MIN || *i > INT32_MAX) {
        // Built from the given value because i may be empty here; the plain form shows -3e9 as
        // -3000000000.
        std::string text = v.IsInt() ? std::to_string(v.AsInt()) : FormatFloatPlain(v.AsFloat());
        return {"", base::Errorf("value {} out of range for a 32-bit integer", text)};
      }
      return {std::to_string(*i), {}};
    }
    case TypeFloat:
      if (v.IsFloat()) return {FormatFloatGeneral(v.AsFloat(), 'E'), {}};
      // Integers take the same float form: 3 becomes "3", but 1000000 becomes "1E+06".
      if (v.IsInt()) return {FormatFloatGeneral(static_cast<double>(v.AsInt()), 'E'), {}};
      return {"", Unconvertible("float64", v)};
    case TypeString:
      if (!v.IsString()) return {"", Unconvertible("string", v)};
      return {v.AsString(), {}};
  }
  return {"", base::Errorf("Unknown type: {}", static_cast<int>(t))};
}

}  // namespace

base::Error UnstorableMapKey(std::string_view attr, std::string_view key) {
  return base::Errorf("{}: map key {} cannot be stored", attr, base::Quote(key));
}

FlatMap& MapFieldWriter::Map() {
  std::lock_guard<std::mutex> l(lock_);
  return result_;
}

// Replaces any text already under the key and leaves the counts of enclosing lists, maps and sets
// as they are.
void MapFieldWriter::unsafeWriteField(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> l(lock_);
  result_.insert_or_assign(key, std::move(value));
}

base::Error MapFieldWriter::WriteField(const FieldAddress& address, const core::Value& value) {
  std::lock_guard<std::mutex> l(lock_);
  auto schemaList = addrToSchema(address, *Schema);
  if (schemaList.empty()) return base::Errorf("Invalid address to set: {}", AddressGoString(address));
  // Looks at the parents only and stops before the last schema, the target itself. "tags" passes,
  // while "tags.0" has the list as a parent and is refused; object parents are let through.
  for (size_t i = 0; i + 1 < schemaList.size(); i++) {
    ValueType t = schemaList[i]->Type;
    if (t == TypeList) return base::Errorf("{}: can only set full list", JoinAddress(address));
    if (t == TypeMap) return base::Errorf("{}: can only set full map", JoinAddress(address));
    if (t == TypeSet) return base::Errorf("{}: can only set full set", JoinAddress(address));
  }
  return set(address, value);
}

// Unlike WriteField this accepts addresses inside lists, maps and sets, because the setters come
// back here for each member. The schema is looked up afresh for each longer address.
base::Error MapFieldWriter::set(const FieldAddress& addr, const core::Value& value) {
  auto schemaList = addrToSchema(addr, *Schema);
  if (schemaList.empty()) return base::Errorf("Invalid address to set: {}", AddressGoString(addr));
  SchemaPtr s = schemaList.back();
  switch (s->Type) {
    case TypeBool:
    case TypeInt:
    case TypeFloat:
    case TypeString:
      return setPrimitive(addr, value, *s);
    case TypeList:
      return setList(addr, value, *s);
    case TypeMap:
      return setMap(addr, value, *s);
    case TypeSet:
      return setSet(addr, value, *s);
    case typeObject:
      return setObject(addr, value, *s);
  }
  return base::Errorf("Unknown type: {}", static_cast<int>(s->Type));
}

base::Error MapFieldWriter::setPrimitive(const FieldAddress& addr, const core::Value& v,
                                         const schema::Schema& s) {
  std::string k = JoinAddress(addr);
  if (v.IsNull()) {
    // Null keeps the key present with empty text rather than removing it.
    result_.insert_or_assign(std::move(k), std::string());
    return {};
  }
  auto [text, err] = StrictText(v, s.Type);
  if (err) return base::Errorf("{}: {}", k, err.Text());
  // Whole values are written in key order, so the end is usually the right place.
  result_.insert_or_assign(result_.end(), std::move(k), std::move(text));
  return {};
}

base::Error MapFieldWriter::setList(const FieldAddress& addr, const core::Value& v,
                                    const schema::Schema& s) {
  (void)s;
  std::string k = JoinAddress(addr);
  static const core::List kEmpty;
  // Null passes and is written as an empty list, with count "0".
  if (!v.IsNull() && !v.IsList()) return base::Errorf("{}: {}", k, Unconvertible("[]interface {}", v).Text());
  const core::List& vs = v.IsList() ? v.AsList() : kEmpty;
  FieldAddress elem = addr;
  elem.push_back("");
  base::Error err;
  for (size_t i = 0; i < vs.size(); i++) {
    elem.back() = std::to_string(i);
    err = set(elem, vs[i]);
    if (err) break;
  }
  if (err) {
    // Leave no half-written list behind: every element key is cleared, the count stays.
    for (size_t i = 0; i < vs.size(); i++) {
      elem.back() = std::to_string(i);
      clear(elem, vs[i]);
    }
    return err;
  }
  // Reached only when all elements are in. Writing {5, "six", 7} over {1} fails at index 1, so the
  // count stays "1" and elements 0 to 2 end up empty.
  result_.insert_or_assign(k + ".#", std::to_string(vs.size()));
  return {};
}

base::Error MapFieldWriter::setMap(const FieldAddress& addr, const core::Value& v,
                                   const schema::Schema& s) {
  (void)s;
  std::string k = JoinAddress(addr);
  if (v.IsNull()) {
    // The bare key with the empty text: the map is removed.
    result_.insert_or_assign(k, std::string());
    return {};
  }
  if (!v.IsMap()) return base::Errorf("{}: must be a map", k);
  // Refused before anything is written: a half-written map would be read back.
  for (std::string_view reserved : kUnstorableMapKeys) {
    if (v.AsMap().count(reserved)) return UnstorableMapKey(k, reserved);
  }
  // Drops the marker an earlier null write left under the bare key; otherwise the map would carry
  // both the marker and entries.
  result_.erase(k);
  FieldAddress sub = addr;
  sub.push_back("");
  for (const auto& [mk, mv] : v.AsMap()) {
    sub.back() = mk;
    if (auto err = set(sub, mv)) return err;
  }
  // Counts the entries of this value, not the keys present: {cpu} written after {cpu, mem} gives
  // "1" although the mem key is still there.
  result_.insert_or_assign(k + ".%", std::to_string(v.AsMap().size()));
  return {};
}

base::Error MapFieldWriter::setSet(const FieldAddress& addr, const core::Value& value,
                                   const schema::Schema& s) {
  std::string k = JoinAddress(addr);
  if (value.IsNull()) {
    // (The count is spelled out: GCC 12 warns falsely on a literal here.)
    result_.insert_or_assign(k + ".#", std::string(1, '0'));
    return {};
  }

  SetPtr set = AsSet(value);
  if (!set && value.IsList()) {
    // Hash the members in the forms the readers give (lists of values, maps, 32-bit
    // integers), whatever the given element types were: write the list into a scratch
    // writer and read it back element by element.
    const std::string& last = addr.back();
    // A copy, because s belongs to the shared schema. As a list, its elements can be addressed by
    // index before their codes are known.
    auto listSchema = std::make_shared<schema::Schema>(s);
    listSchema->Type = TypeList;
    auto tempMap = std::make_shared<schemaMap>();
    tempMap->emplace(last, listSchema);
    MapFieldWriter tempW(tempMap);
    // The scratch writer has its own mutex, so calling the locking WriteField here does not block
    // on the lock_ already held.
    if (auto err = tempW.WriteField({last}, value)) return err;

    core::Value zero = s.ZeroValue();
    set = AsSet(zero);
    // The pointer to the scratch map owns nothing, so tempR must not outlive tempW.
    MapFieldReader tempR(std::make_shared<BasicMapReader>(std::shared_ptr<const FlatMap>(std::shared_ptr<const FlatMap>(), &tempW.result_)), tempMap);
    FieldAddress at{last, ""};
    for (size_t i = 0; i < value.AsList().size(); i++) {
      at.back() = std::to_string(i);
      auto [r, err] = tempR.ReadField(at);
      if (err) return err;
      // An element that wrote no key cannot be found again: an empty object in the list ends here.
      if (!r.Exists) return base::Error::New("set item just set doesn't exist");
      // Equal members collapse: {"a", "b", "a"} leaves two.
      set->Add(r.Value);
    }
  }
  if (!set) return base::Errorf("{}: {}", k, Unconvertible("*schema.Set", value).Text());

  FieldAddress member = addr;
  member.push_back("");
  for (const auto& [code, elem] : set->members()) {
    member.back() = code;
    // The local variable set hides the method of that name, hence this->.
    if (auto err = this->set(member, elem)) return err;
  }
  result_.insert_or_assign(k + ".#", std::to_string(set->Len()));
  return {};
}

base::Error MapFieldWriter::setObject(const FieldAddress& addr, const core::Value& v,
                                      const schema::Schema& s) {
  (void)s;
  // A null object writes no key at all, and objects have no count key of their own.
  if (v.IsNull()) return {};
  if (!v.IsMap())
    return base::Errorf("{}: {}", JoinAddress(addr), Unconvertible("map[string]interface {}", v).Text());
  const core::Map& m = v.AsMap();
  FieldAddress sub = addr;
  sub.push_back("");
  base::Error err;
  for (const auto& [k, val] : m) {
    sub.back() = k;
    err = set(sub, val);
    if (err) break;
  }
  if (err) {
    // Goes over every field of the value, including the failed one and those not reached yet;
    // clear() skips names the schema does not know.
    for (const auto& [k, val] : m) {
      sub.back() = k;
      clear(sub, val);
    }
  }
  return err;
}

void MapFieldWriter::clear(const FieldAddress& addr, const core::Value& v) {
  auto schemaList = addrToSchema(addr, *Schema);
  if (schemaList.empty()) return;  // a key the failed write could not have written
  const schema::Schema& s = *schemaList.back();
  FieldAddress sub = addr;
  sub.push_back("");
  switch (s.Type) {
    case TypeList:
      if (const core::List* l = v.GetList()) {
        for (size_t i = 0; i < l->size(); i++) {
          sub.back() = std::to_string(i);
          clear(sub, (*l)[i]);
        }
      }
      return;
    case typeObject:
      if (const core::Map* m = v.GetMap()) {
        for (const auto& [k, val] : *m) {
          sub.back() = k;
          clear(sub, val);
        }
      }
      return;
    case TypeMap:
    // The keys below go first, then the null write leaves the bare key with empty text for a map,
    // or count "0" for a set.
    case TypeSet: {
      // The trailing dot keeps a sibling such as "limits2" out when "limits" is cleared. Keys with
      // one prefix lie together in the sorted map, so the loop stops at the first that differs.
      const std::string prefix = JoinAddress(addr) + ".";
      for (auto it = result_.lower_bound(prefix); it != result_.end() && it->first.starts_with(prefix);) {
        it = result_.erase(it);
      }
      (void)set(addr, nullptr);
      return;
    }
    default:
      (void)set(addr, nullptr);
  }
}

}  // namespace schema
