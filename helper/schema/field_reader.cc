/*
 * Provides the source-independent half of field reading: text to typed values, generic list and
 * object reads, and lookups in flat maps. The list and object readers build sub-addresses and hand
 * them back to the FieldReader they were given, so nested values are read by recursion through
 * that reader. Set walks go key by key and use SeenCodes to read a member once, however many keys
 * it has. Errors travel up in the result, and the first one ends the read.
 */
#include "helper/schema/field_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strconv.h"
#include "helper/schema/float_text.h"
#include "helper/schema/set.h"

namespace schema {

// Counts up to this many elements are read without a key to back them (see readListField).
constexpr uint64_t kListCountFloor = 100000;

namespace {

// Integers with an optional sign and a "0x"/"0X" or leading-"0" base prefix; the newer
// prefixes and digit separators the base parser also knows are not part of this grammar.
base::Result<int64_t> ParseIntPrefixed(std::string_view v, int bits) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The sign is already removed, so "-0b1" is refused just like "0b1", and "1_000" fails on the
  // separator. The size check lets a plain "0" through.
  bool foreign = digits.find('_') != std::string_view::npos ||
                 (digits.size() >= 2 && digits[0] == '0' &&
                  (digits[1] == 'b' || digits[1] == 'B' || digits[1] == 'o' || digits[1] == 'O'));
  if (foreign) {
    return {0, base::Error(std::make_shared<base::NumError>("ParseInt", std::string(v),
                                                            base::kErrSyntax))};
  }
  return base::ParseInt(v, 0, bits);
}

}  // namespace

const char* ValueKindName(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull: return "<nil>";
    case core::Value::Kind::kBool: return "bool";
    case core::Value::Kind::kInt: return "int";
    case core::Value::Kind::kFloat: return "float64";
    case core::Value::Kind::kString: return "string";
    case core::Value::Kind::kList: return "[]interface {}";
    case core::Value::Kind::kMap: return "map[string]interface {}";
    case core::Value::Kind::kObject: return "*schema.Set";
  }
  return "unknown";
}

bool SeenCodes::Insert(const std::string& code) {
  // A code above the last one can be appended without breaking the sort order. Order is by bytes:
  // after "12" and "3", the code "4" is appended, while "2" falls between the two and takes the
  // slower path below.
  if (codes_.empty() || codes_.back() < code) {
    codes_.push_back(code);
    return true;
  }
  auto it = std::lower_bound(codes_.begin(), codes_.end(), code);
  if (it != codes_.end() && *it == code) return false;
  codes_.insert(it, code);
  return true;
}

bool SeenCodes::Contains(const std::string& code) const {
  // A code beyond the largest one cannot be present, which spares the search when codes arrive in
  // order.
  if (!codes_.empty() && codes_.back() < code) return false;
  return std::binary_search(codes_.begin(), codes_.end(), code);
}

bool readSetMemberOnce(FieldReader& r, const std::string& k, const std::string& prefix,
                       FieldAddress& addr, SeenCodes& seen, Set& set, base::Error* err) {
  // The prefix must end in its dot for the cut to be right: with prefix "ports.", the key
  // "ports.12.from" gives the code "12", and so does "ports.12" with no further dot. The count key
  // gets no special treatment here, so "ports.#" would be taken for a member with code "#".
  size_t end = k.find('.', prefix.size());
  std::string code = k.substr(prefix.size(), end == std::string::npos ? std::string::npos
                                                                      : end - prefix.size());
  // Every key of a member (an object's fields) locates the same member: read it once.
  if (seen.Contains(code)) return true;
  addr.back() = code;
  auto [raw, rerr] = r.ReadField(addr);
  if (rerr) {
    *err = rerr;
    return false;
  }
  if (!raw.Exists) {
    *err = base::Error::New("missing field in set: " + k + "." + code);
    return false;
  }
  set.Add(raw.Value);
  // The code is recorded only once the member is in the set, so a failed read is not mistaken for
  // one that was done.
  seen.Insert(code);
  return true;
}

core::Value FieldReadResult::ValueOrZero(const Schema& s) const {
  if (!Value.IsNull()) return Value;
  return s.ZeroValue();
}

size_t MapReader::Size() const {
  size_t n = 0;
  Range([&n](const std::string&, const std::string&) {
    n++;
    return true;
  });
  return n;
}

bool MapReader::RangePrefix(std::string_view prefix,
                            const std::function<bool(const std::string&, const std::string&)>& fn) const {
  return Range([&](const std::string& k, const std::string& v) {
    // Returning true for a foreign key keeps the walk going; only fn can end it early.
    if (k.compare(0, prefix.size(), prefix) != 0) return true;
    return fn(k, v);
  });
}

std::pair<std::string_view, bool> BasicMapReader::Access(const std::string& key) const {
  // The remembered position is used only for frozen maps, since erasing an entry could leave the
  // iterator dangling. The end position means there has been no hit yet.
  if (frozen_ && finger_ != m_->end()) {
    // Try the entry after the last hit, and the one after that, before a full lookup.
    auto it = finger_;
    // Looking two entries ahead tolerates one stored key that was not asked for between two
    // lookups. The entry of the last hit itself is not tried, so asking for the same key again
    // goes through find.
    for (int step = 0; step < 2; step++) {
      if (++it == m_->end()) break;
      if (it->first == key) {
        finger_ = it;
        return {it->second, true};
      }
    }
  }
  auto it = m_->find(key);
  // A miss leaves the remembered position alone, so an absent optional field does not lose the
  // place for the next one.
  if (it == m_->end()) return {{}, false};
  if (frozen_) finger_ = it;
  return {it->second, true};
}

bool BasicMapReader::Range(const std::function<bool(const std::string&, const std::string&)>& fn) const {
  for (const auto& [k, v] : *m_)
    if (!fn(k, v)) return false;
  return true;
}

bool BasicMapReader::RangePrefix(
    std::string_view prefix, const std::function<bool(const std::string&, const std::string&)>& fn) const {
  // In a sorted map the keys with one prefix are neighbours, so the walk can start at the lower
  // bound and stop at the first key that differs.
  for (auto it = m_->lower_bound(std::string(prefix));
       it != m_->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (!fn(it->first, it->second)) return false;
  return true;
}

base::Result<core::Value> stringToPrimitive(std::string_view v, bool computed, const Schema& schema) {
  if (!IsPrimitive(schema.Type))
    return {nullptr, base::Errorf("Unknown type: {}", schema.Type.String())};
  // The order of these checks matters. Empty text gives the zero value even when computed, and a
  // computed string keeps its text; only non-empty text of the other types becomes null when
  // computed.
  if (v.empty()) return {schema.Type.Zero(), {}};
  if (schema.Type == TypeString) return {std::string(v), {}};
  if (computed) return {nullptr, {}};
  switch (schema.Type) {
    case TypeBool: {
      auto [b, err] = base::ParseBool(v);
      if (err) return {nullptr, err};
      return {b, {}};
    }
    case TypeInt: {
      // The 32-bit limit applies although the result is held in 64 bits: 2147483647 is accepted
      // and 2147483648 is an error.
      auto [i, err] = ParseIntPrefixed(v, 32);
      if (err) return {nullptr, err};
      return {i, {}};
    }
    case TypeFloat: {
      auto [f, err] = base::ParseFloat(v);
      if (err) return {nullptr, err};
      return {f, {}};
    }
  }
  return {nullptr, {}};
}

base::Error mapValuesToPrimitive(core::Map& m, const Schema& schema) {
  auto* vt = std::get_if<ValueType>(&schema.Elem);
  ValueType t = vt ? *vt : TypeString;
  // Text elements need no conversion, and that includes maps without a declared element type.
  if (t != TypeBool && t != TypeInt && t != TypeFloat) return {};
  Schema elem{.Type = t};
  for (auto& [k, v] : m) {
    const std::string* s = v.GetString();
    // Values that are not text are left as they are. An error further on returns at once, with the
    // entries before it already converted.
    if (s == nullptr) continue;
    auto [pv, err] = stringToPrimitive(*s, false, elem);
    if (err) return err;
    v = std::move(pv);
  }
  return {};
}

base::Result<FieldReadResult> readListField(FieldReader& r, const FieldAddress& address,
                                            const Schema& schema) {
  FieldAddress addr = address;
  addr.push_back("#");
  auto [count, err] = r.ReadField(addr);
  if (err) return {{}, err};
  int64_t n = 0;
  // A count that is missing or not an integer leaves n at 0 and so takes the empty-list return.
  if (count.Exists && count.Value.IsInt()) n = count.Value.AsInt();
  // Exists comes from the count, so a stored count of 0 is an existing empty list, while a missing
  // count is an absent one.
  if (count.Computed || n == 0)
    return {{.Value = core::List{}, .Exists = count.Exists, .Computed = count.Computed}, {}};
  // A count is trusted up to the number of stored keys, which a real list needs at most, or up
  // to kListCountFloor, since a list of objects whose fields are all unset stores no key per
  // element (the framework writes such lists itself and must read them back).
  if (n < 0 || static_cast<uint64_t>(n) > std::max(r.listCountBound(address), kListCountFloor))
    return {{}, base::Errorf("{}: list count {} out of range", JoinAddress(address), n)};
  (void)schema;

  core::List list;
  list.reserve(static_cast<size_t>(n));
  addr.back() = "";
  for (int64_t i = 0; i < n; i++) {
    addr.back() = std::to_string(i);
    auto [elem, eerr] = r.ReadField(addr);
    if (eerr) return {{}, eerr};
    // An absent element still takes its place as null, so list positions keep matching the indexes
    // in the addresses.
    list.push_back(elem.Exists ? std::move(elem.Value) : core::Value());
  }
  return {{.Value = std::move(list), .Exists = true}, {}};
}

base::Result<FieldReadResult> readObjectField(FieldReader& r, const FieldAddress& address,
                                              const schemaMap& fields) {
  core::Map result;
  bool exists = false;
  FieldAddress addr = address;
  addr.push_back("");
  for (const auto& [field, s] : fields) {
    addr.back() = field;
    auto [raw, err] = r.ReadField(addr);
    if (err) return {{}, err};
    // One existing field is enough for the object to exist; with none, the result still holds an
    // entry for every field but is marked absent.
    if (raw.Exists) exists = true;
    // Null fields, unknown ones included, become the zero value of their schema. The object's
    // result does not carry a field's Computed flag, so a caller who needs it must ask for the
    // field itself.
    result.emplace_hint(result.end(), field, s ? raw.ValueOrZero(*s) : raw.Value);
  }
  return {{.Value = std::move(result), .Exists = exists}, {}};
}

base::Result<std::string> WeakToString(const core::Value& v) {
  switch (v.kind()) {
    // Null becomes empty text, which stringToPrimitive in turn reads as the zero value.
    case core::Value::Kind::kNull: return {"", {}};
    case core::Value::Kind::kString: return {v.AsString(), {}};
    case core::Value::Kind::kBool: return {v.AsBool() ? "1" : "0", {}};
    case core::Value::Kind::kInt: return {std::to_string(v.AsInt()), {}};
    case core::Value::Kind::kFloat: return {FormatFloatPlain(v.AsFloat()), {}};
    default: break;
  }
  return {"", base::Errorf("expected type 'string', got unconvertible type '{}'", ValueKindName(v))};
}

}  // namespace schema
