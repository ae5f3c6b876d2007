/*
 * Deep copy and equality for Value: both recurse through nested lists and maps, and leave Objects
 * to their own Clone and Equals.
 */
#include "core/value.h"

namespace core {

Value Value::DeepCopy() const {
  switch (kind()) {
    case Kind::kList: {
      List out;
      out.reserve(AsList().size());
      for (const auto& v : AsList()) out.push_back(v.DeepCopy());
      return Value(std::move(out));
    }
    case Kind::kMap:
      return Value(DeepCopyMap(AsMap()));
    case Kind::kObject:
      return AsObject() ? Value(AsObject()->Clone()) : Value(ObjectPtr());
    default:
      return *this;
  }
}

Map DeepCopyMap(const Map& map) {
  Map out;
  // The source is walked in key order, so the end hint fits each insert.
  for (const auto& [k, v] : map) out.emplace_hint(out.end(), k, v.DeepCopy());
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::kObject) {
    const auto& x = a.AsObject();
    const auto& y = b.AsObject();
    // With a null on either side, only two nulls are equal.
    if (!x || !y) return x == y;
    return x->Equals(*y);
  }
  return a.v_ == b.v_;
}

}  // namespace core
