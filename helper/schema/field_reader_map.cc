/*
 * Turns a flat text map with dotted keys into typed values. ReadField finds the schema for the
 * address and picks a path by its type: a primitive is one key lookup plus a conversion, while
 * maps and sets walk the keys under their prefix. Lists and objects go to shared helpers that call
 * back into this reader for their parts. A missing key is a result that does not exist, not an
 * error.
 */
#include "helper/schema/field_reader_map.h"

#include "helper/schema/set.h"

namespace schema {

base::Result<FieldReadResult> MapFieldReader::ReadField(const FieldAddress& address) {
  auto schemaList = addrToSchema(address, *Schema);
  if (schemaList.empty()) return {};
  const schema::Schema& s = *schemaList.back();
  switch (s.Type) {
    case TypeBool:
    case TypeInt:
    case TypeFloat:
    case TypeString:
      return readPrimitive(address, s);
    case TypeList:
      return readListField(*this, address, s);
    case TypeMap:
      return readMap(JoinAddress(address), s);
    case TypeSet:
      return readSet(address, s);
    case typeObject: {
      auto* fields = std::get_if<std::shared_ptr<const schemaMap>>(&s.Elem);
      if (!fields || !*fields) return {};
      return readObjectField(*this, address, **fields);
    }
  }
  return {{}, base::Errorf("Unknown type: {}", s.Type.String())};
}

base::Result<FieldReadResult> MapFieldReader::readPrimitive(const FieldAddress& address,
                                                            const schema::Schema& s) {
  auto [text, ok] = Map->Access(JoinAddress(address));
  if (!ok) return {};
  auto [v, err] = stringToPrimitive(text, false, s);
  if (err) return {{}, err};
  return {{.Value = std::move(v), .Exists = true}, {}};
}

base::Result<FieldReadResult> MapFieldReader::readMap(const std::string& key, const schema::Schema& s) {
  core::Map result;
  // The bare key with the empty text is a map that was removed: it exists, empty.
  auto [bare, ok] = Map->Access(key);
  bool resultSet = ok && bare.empty();
  std::string prefix = key + ".";
  Map->RangePrefix(prefix, [&](const std::string& k, const std::string& v) {
    // Count keys set this too, so a lone "limits.%" gives a map that exists and is empty.
    resultSet = true;
    std::string entry = k.substr(prefix.size());
    if (entry != "%" && entry != "#") result.insert_or_assign(std::move(entry), core::Value(v));
    return true;
  });
  // A value that does not convert, such as "maybe" for a bool, yields no map and no error.
  if (mapValuesToPrimitive(result, s)) return {};
  FieldReadResult out;
  out.Exists = resultSet;
  if (resultSet) out.Value = std::move(result);
  return {std::move(out), {}};
}

base::Result<FieldReadResult> MapFieldReader::readSet(const FieldAddress& address,
                                                      const schema::Schema& s) {
  FieldAddress addr = address;
  addr.push_back("#");
  static const schema::Schema kCount{.Type = TypeInt};
  auto [count, err] = readPrimitive(addr, kCount);
  if (err) return {{}, err};
  int64_t expected = count.Exists && count.Value.IsInt() ? count.Value.AsInt() : 0;
  // Refused here because the walk below compares after reading: with -1 it would still take one
  // member.
  if (expected < 0) return {{}, base::Errorf("{}: set count {} out of range", JoinAddress(address), expected)};

  core::Value zero = s.ZeroValue();
  SetPtr set = AsSet(zero);
  // Member keys without a count key are not read; "#" at "0" gives an empty set that exists.
  if (count.Computed || expected == 0)
    return {{.Value = zero, .Exists = count.Exists, .Computed = count.Computed}, {}};

  std::string prefix = JoinAddress(address) + ".";
  std::string countPrefix = prefix + "#";
  SeenCodes seen;
  base::Error readErr;
  Map->RangePrefix(prefix, [&](const std::string& k, const std::string&) {
    if (k.compare(0, countPrefix.size(), countPrefix) == 0) return true;
    // seen grows by member, not by key: "ports.999.from" and "ports.999.protocol" count as one
    // against expected.
    if (!readSetMemberOnce(*this, k, prefix, addr, seen, *set, &readErr)) return false;
    // Stop at the count: keys past it belong to elements an upper level no longer has.
    return static_cast<int64_t>(seen.size()) < expected;
  });
  if (readErr) return {{}, readErr};
  return {{.Value = zero, .Exists = true}, {}};
}

}  // namespace schema
