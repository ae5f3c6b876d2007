/*
 * Answers field reads by laying the entries of a diff over what a source reader returns. The
 * schema type at the address picks the path. Primitives and maps start from the source's result
 * and apply the diff to it, while a set is built from the diff's own keys and falls back to the
 * source when the diff has neither a member nor a count key for it. Lists and objects go to shared
 * helpers that get this reader, so their elements come back through ReadField.
 */
#include "helper/schema/field_reader_diff.h"


#include "core/instance.h"
#include "helper/schema/set.h"

namespace schema {

namespace {

// Calls fn for each diff entry whose key starts with prefix, in key order, until it returns
// false.
template <class Fn>
void ForEachWithPrefix(const core::AttrDiffs& attrs, const std::string& prefix, Fn fn) {
  // Keys are sorted, so those sharing the prefix stand together, and the first mismatch ends the
  // walk.
  for (auto it = attrs.lower_bound(prefix);
       it != attrs.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (!fn(it->first, it->second)) return;
}

}  // namespace

base::Result<FieldReadResult> DiffFieldReader::ReadField(const FieldAddress& address) {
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
      return readMap(address, s);
    case TypeSet:
      return readSet(address, s);
    case typeObject: {
      auto* fields = std::get_if<std::shared_ptr<const schemaMap>>(&s.Elem);
      if (!fields || !*fields) return {};
      return readObjectField(*this, address, **fields);
    }
  }
  return {{}, base::Errorf("Unknown type: {}", static_cast<int>(s.Type))};
}

uint64_t DiffFieldReader::listCountBound(const FieldAddress& list) {
  const uint64_t below = Source->listCountBound(list);
  const uint64_t own = Diff->Attributes.size();
  // Comparing before adding keeps the sum from wrapping to a small number, which would refuse
  // valid lists.
  return below > UINT64_MAX - own ? UINT64_MAX : below + own;
}

base::Result<FieldReadResult> DiffFieldReader::readPrimitive(const FieldAddress& address,
                                                             const schema::Schema& s) {
  auto [result, err] = Source->ReadField(address);
  if (err) return {{}, err};
  auto it = Diff->Attributes.find(JoinAddress(address));
  if (it == Diff->Attributes.end() || !it->second) return {std::move(result), {}};
  const core::ResourceAttrDiff& attr = *it->second;

  std::string text;
  // A computed entry leaves the text empty, which converts to the type's zero value: 0 for an
  // integer, with Computed set.
  if (!attr.NewComputed) {
    text = attr.New;
    if (!attr.NewExtra.IsNull()) {
      // When NewExtra is set it becomes the value and New is kept as ValueProcessed: New "NEW"
      // with NewExtra "new" reads as "new".
      result.ValueProcessed = text;
      auto [extra, werr] = WeakToString(attr.NewExtra);
      if (werr) return {{}, werr};
      text = std::move(extra);
    }
  }
  result.Computed = attr.NewComputed;
  result.Exists = true;
  auto [v, cerr] = stringToPrimitive(text, false, s);
  if (cerr) return {{}, cerr};
  result.Value = std::move(v);
  return {std::move(result), {}};
}

base::Result<FieldReadResult> DiffFieldReader::readMap(const FieldAddress& address,
                                                       const schema::Schema& s) {
  core::Map result;
  bool resultSet = false;
  auto [source, err] = Source->ReadField(address);
  if (err) return {{}, err};
  if (source.Exists) {
    if (source.Value.IsMap()) result = source.Value.AsMap();
    resultSet = true;
  }

  std::string prefix = JoinAddress(address) + ".";
  std::string countPrefix = prefix + "%";
  ForEachWithPrefix(Diff->Attributes, prefix, [&](const std::string& k, const core::ResourceAttrDiffPtr& d) {
    if (k.compare(0, countPrefix.size(), countPrefix) == 0 || !d) return true;
    // A removal counts too, so a map whose entries were all removed exists and is empty.
    resultSet = true;
    std::string entry = k.substr(prefix.size());
    if (d->NewRemoved) {
      result.erase(entry);
    } else {
      result.insert_or_assign(std::move(entry), core::Value(d->New));
    }
    return true;
  });

  if (mapValuesToPrimitive(result, s)) return {};
  FieldReadResult out;
  out.Exists = resultSet;
  if (resultSet) out.Value = std::move(result);
  return {std::move(out), {}};
}

base::Result<FieldReadResult> DiffFieldReader::readSet(const FieldAddress& address,
                                                       const schema::Schema& s) {
  std::string prefix = JoinAddress(address) + ".";
  core::Value zero = s.ZeroValue();
  // set refers to the set held in zero, so members added through it are in the value returned at
  // the end.
  SetPtr set = AsSet(zero);
  FieldAddress addr = address;
  addr.push_back("");
  SeenCodes seen;
  base::Error readErr;
  ForEachWithPrefix(Diff->Attributes, prefix, [&](const std::string& k, const core::ResourceAttrDiffPtr& d) {
    if (!d || d->NewRemoved) return true;
    // Count keys, of the set or of a list inside a member, do not locate a member.
    if (!k.empty() && k.back() == '#') return true;
    return readSetMemberOnce(*this, k, prefix, addr, seen, *set, &readErr);
  });
  if (readErr) return {{}, readErr};

  // An empty set exists when the diff says so with its count key.
  bool exists = set->Len() > 0 || Diff->Attributes.count(prefix + "#") > 0;
  if (!exists) {
    auto [result, err] = Source->ReadField(address);
    if (err) return {{}, err};
    if (result.Exists) return {std::move(result), {}};
  }
  return {{.Value = zero, .Exists = exists}, {}};
}

}  // namespace schema
