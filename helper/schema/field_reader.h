#pragma once
// Field readers: typed reads of attributes, by address, from one source (stored state, the
// configuration, a diff, or a stack of them). Every answer says whether the source holds
// something for the address and whether the value is still unknown ("computed").
//
// Typed forms: TypeBool bool, TypeInt a 32-bit integer (in a core int64), TypeFloat double,
// TypeString text, TypeList a list (absent elements null), TypeMap a map, TypeSet a Set,
// typeObject a map from field name to value.
//
// Readers keep references to their sources and schema and never modify them; a reader and
// its sources are used by one task at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/value.h"
#include "helper/schema/field_addr.h"
#include "helper/schema/schema.h"

namespace schema {

class Set;

struct FieldReadResult {
  // Null when unknown or absent.
  core::Value Value{};
  // Set only by the diff reader when the attribute's diff carries the configured value before
  // its StateFunc: then this is the processed text to store and Value the configured value.
  core::Value ValueProcessed{};
  bool Exists = false;
  bool Computed = false;

  // Value, or the schema's zero value when Value is null.
  core::Value ValueOrZero(const Schema& s) const;
};

class FieldReader {
 public:
  virtual ~FieldReader() = default;
  virtual base::Result<FieldReadResult> ReadField(const FieldAddress& address) = 0;
  // The most elements the list at `list` can have in this source. A stored count above it is
  // corrupt and is refused before anything is read or allocated; a real list, however long,
  // stays below it. Flat sources bound it by the keys they hold.
  virtual uint64_t listCountBound(const FieldAddress& list) = 0;
};

// A flat text map.
class MapReader {
 public:
  virtual ~MapReader() = default;
  // The text under key, and whether it is there.
  virtual std::pair<std::string_view, bool> Access(const std::string& key) const = 0;
  // Calls fn for each entry until it returns false; true when every entry was visited.
  virtual bool Range(const std::function<bool(const std::string&, const std::string&)>& fn) const = 0;
  // The number of entries. The default counts them with Range.
  virtual size_t Size() const;
  // As Range, over the entries whose keys start with prefix only (in byte order). The default
  // filters Range; ordered maps override it to skip straight to the prefix.
  virtual bool RangePrefix(std::string_view prefix,
                           const std::function<bool(const std::string&, const std::string&)>& fn) const;
};

// The attribute map of a state, and what MapFieldWriter writes.
using FlatMap = std::map<std::string, std::string>;

// A MapReader over a flat map. The pointer may share ownership of the map's owner (an
// aliasing pointer into a state or writer) or not own it at all; either way the map must
// live as long as the reader.
//
// A frozen map (one that does not change while the reader lives, such as a stored state's
// attributes) remembers where the last lookup ended: the fields of an object are read in
// key order, so the next key is usually the next entry, and reading every member of a large
// set costs about the same per member as reading a small one.
class BasicMapReader : public MapReader {
 public:
  explicit BasicMapReader(std::shared_ptr<const FlatMap> m, bool frozen = false)
      : m_(std::move(m)), frozen_(frozen), finger_(m_->end()) {}
  std::pair<std::string_view, bool> Access(const std::string& key) const override;
  bool Range(const std::function<bool(const std::string&, const std::string&)>& fn) const override;
  size_t Size() const override { return m_->size(); }
  bool RangePrefix(std::string_view prefix,
                   const std::function<bool(const std::string&, const std::string&)>& fn) const override;

 private:
  std::shared_ptr<const FlatMap> m_;
  bool frozen_;
  mutable FlatMap::const_iterator finger_;
};

// The member codes a set reader has met, for reading each member once. Keys are visited in
// byte order, so codes nearly always arrive in order and an insert is an append.
class SeenCodes {
 public:
  // True when the code was not there yet.
  bool Insert(const std::string& code);
  bool Contains(const std::string& code) const;
  size_t size() const { return codes_.size(); }

 private:
  std::vector<std::string> codes_;  // sorted
};

// For set readers walking the flat keys under prefix ("<set address>."): reads through r the
// member that key k belongs to, unless its code was met already, and adds it to set. addr is
// the set's address with one scratch part at the end. False, with *err set, when the member
// cannot be read; the walk then ends.
bool readSetMemberOnce(FieldReader& r, const std::string& k, const std::string& prefix,
                       FieldAddress& addr, SeenCodes& seen, Set& set, base::Error* err);

// Typed value from a stored text. Empty text gives the zero value; computed non-empty text
// gives null.
base::Result<core::Value> stringToPrimitive(std::string_view v, bool computed, const Schema& schema);
// Converts the text values of a map of TypeBool, TypeInt or TypeFloat elements in place.
base::Error mapValuesToPrimitive(core::Map& m, const Schema& schema);

// The generic list and object readers; sub-addresses are read through r.
base::Result<FieldReadResult> readListField(FieldReader& r, const FieldAddress& address,
                                            const Schema& schema);
base::Result<FieldReadResult> readObjectField(FieldReader& r, const FieldAddress& address,
                                              const schemaMap& fields);

// The value's kind as conversion messages name it ("string", "int", "[]interface {}").
const char* ValueKindName(const core::Value& v);

// Weak conversion to text: text as is, bools "1"/"0", integers decimal, floats the shortest
// round-trip decimal without exponent, null "". Lists and maps fail.
base::Result<std::string> WeakToString(const core::Value& v);

}  // namespace schema
