#include "helper/schema/value_type.h"

#include <fmt/format.h>

#include "helper/schema/set.h"

namespace schema {

std::string ValueType::String() const {
  switch (v_) {
    case 0: return "TypeInvalid";
    case 1: return "TypeBool";
    case 2: return "TypeInt";
    case 3: return "TypeFloat";
    case 4: return "TypeString";
    case 5: return "TypeList";
    case 6: return "TypeMap";
    case 7: return "TypeSet";
    case 8: return "typeObject";
  }
  return fmt::format("ValueType({})", v_);
}

core::Value ValueType::Zero() const {
  switch (v_) {
    case 1: return false;
    case 2: return int64_t{0};
    case 3: return 0.0;
    case 4: return std::string();
    case 5: return core::List{};
    case 6:
    case 8: return core::Map{};
    case 7: return SetValue(std::make_shared<schema::Set>());
  }
  // TypeInvalid and numbers outside the table have no zero value; callers treat null as
  // "nothing there", which is the safe reading of a declaration fault.
  return nullptr;
}

}  // namespace schema
