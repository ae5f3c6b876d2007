#pragma once
// Set: an unordered collection without duplicates, the value of TypeSet attributes. Each
// member is keyed by its code, the decimal text of the hash function's result made
// non-negative (optionally prefixed with "~" when added as computed). The code is part of the
// member's flat key in stored state, so hash functions must be reproducible across runs.
//
// A Set is a core::Object, so it can sit inside a core::Value; Values that hold it share it.
// It is used by one task at a time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/value.h"
#include "helper/schema/schema.h"

namespace schema {

class Set : public core::Object {
 public:
  explicit Set(SchemaSetFunc f = nullptr) : F(std::move(f)) {}
  // A set holding the values, in order.
  static std::shared_ptr<Set> New(SchemaSetFunc f, const core::List& items);

  SchemaSetFunc F;

  void Add(const core::Value& v);
  void Remove(const core::Value& v);
  bool Contains(const core::Value& v) const;
  int Len() const { return static_cast<int>(m_.size()); }
  // The members ordered by code as byte strings: "10" before "9", "~" codes last.
  core::List List() const;
  std::shared_ptr<Set> Difference(const Set& other) const;
  std::shared_ptr<Set> Intersection(const Set& other) const;
  // For a code in both, other's value.
  std::shared_ptr<Set> Union(const Set& other) const;
  // v is a Set with the same codes and deeply equal members.
  bool Equal(const core::Value& v) const;
  bool EqualSet(const Set& other) const;

  // core::Object
  bool Equals(const core::Object& other) const override;
  std::string GoString() const override;  // "*Set(map[string]interface {}{...})"
  std::shared_ptr<core::Object> Clone() const override;

  // Adds under the code (prefixed with "~" when computed) and returns it; a member already
  // under that code stays.
  std::string add(const core::Value& v, bool computed);
  // The plain code of a value.
  std::string hash(const core::Value& v) const;
  std::vector<std::string> listCode() const;
  // The member map, code to value.
  const core::Map& members() const { return m_; }

 private:
  core::Map m_;
};

using SetPtr = std::shared_ptr<Set>;

// The Set inside a value, or null.
SetPtr AsSet(const core::Value& v);
// A value holding the set.
inline core::Value SetValue(SetPtr s) { return core::Value(core::ObjectPtr(std::move(s))); }

}  // namespace schema
