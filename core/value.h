#pragma once
// Value: a value of any type, as configurations, metadata and structured diffs carry them.
// A Value is null, a bool, a 64-bit integer, a 64-bit float, a text, a list of values, a map
// from text to values (kept sorted by key as byte strings), or an Object: a kind defined by
// a higher layer (the schema framework's Set) behind a small interface.
//
// Values have value semantics: copying copies the whole tree (Objects are shared, immutable
// or internally synchronised by their owners). Equality is deep and by kind: integer 1 and
// float 1.0 differ, an empty list and null differ.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace core {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A value kind owned by a higher layer.
class Object {
 public:
  virtual ~Object() = default;
  // Deep equality with another object (of any kind).
  virtual bool Equals(const Object& other) const = 0;
  // A source-like rendering for messages.
  virtual std::string GoString() const = 0;
  // A copy that shares no mutable state with this one.
  virtual std::shared_ptr<Object> Clone() const = 0;
};
using ObjectPtr = std::shared_ptr<Object>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(ObjectPtr o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors; the kind must match (checked with the Is* calls first).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }
  const ObjectPtr& AsObject() const { return std::get<ObjectPtr>(v_); }

  // Pointer access that yields null on a kind mismatch.
  const std::string* GetString() const { return std::get_if<std::string>(&v_); }
  const List* GetList() const { return std::get_if<List>(&v_); }
  const Map* GetMap() const { return std::get_if<Map>(&v_); }
  template <class T>
  const T* GetObject() const {
    auto p = std::get_if<ObjectPtr>(&v_);
    return p && *p ? dynamic_cast<const T*>(p->get()) : nullptr;
  }

  // A copy whose Objects are cloned too.
  Value DeepCopy() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map, ObjectPtr> v_;
};

// A copy of a map whose values are deep copies (Objects cloned).
Map DeepCopyMap(const Map& map);

}  // namespace core
