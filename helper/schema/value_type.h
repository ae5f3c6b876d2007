#pragma once
// ValueType: the type of an attribute's values. The numbers are fixed (they appear in
// diagnostics); typeObject is internal to the field readers and writer (the fields of a
// nested resource) and never appears in declarations.
//
// A ValueType converts to its number, so it can be switched on and compared directly.

#include <string>

#include "core/value.h"

namespace schema {

class ValueType {
 public:
  constexpr ValueType() = default;
  constexpr explicit ValueType(int v) : v_(v) {}
  constexpr operator int() const { return v_; }

  // The type's name ("TypeString", "typeObject"), or "ValueType(%d)" for other numbers.
  std::string String() const;

  // The zero value: false, 0, 0.0, "", empty list, empty map; null for TypeInvalid and for
  // numbers outside the table. TypeSet's zero value is a new empty Set without a hash
  // function (Schema::ZeroValue gives one with the attribute's hash function).
  core::Value Zero() const;

 private:
  int v_ = 0;
};

inline constexpr ValueType TypeInvalid{0};
inline constexpr ValueType TypeBool{1};
inline constexpr ValueType TypeInt{2};
inline constexpr ValueType TypeFloat{3};
inline constexpr ValueType TypeString{4};
inline constexpr ValueType TypeList{5};
inline constexpr ValueType TypeMap{6};
inline constexpr ValueType TypeSet{7};
inline constexpr ValueType typeObject{8};

// True for TypeBool, TypeInt, TypeFloat and TypeString.
constexpr bool IsPrimitive(ValueType t) {
  return t == TypeBool || t == TypeInt || t == TypeFloat || t == TypeString;
}

}  // namespace schema
