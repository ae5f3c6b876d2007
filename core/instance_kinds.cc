// Text forms of the instance and walk kinds.

#include <fmt/format.h>

#include "core/instance.h"

namespace core {

std::string String(InstanceType type) {
  // There is no default case, so a value outside the listed ones leaves the switch and is printed
  // by number, as in "InstanceType(100)".
  switch (type) {
    case TypeInvalid:
      return "TypeInvalid";
    case TypePrimary:
      return "TypePrimary";
    case TypeTainted:
      return "TypeTainted";
    case TypeDeposed:
      return "TypeDeposed";
  }
  return fmt::format("InstanceType({})", static_cast<int64_t>(type));
}

std::string String(GraphType type) {
  switch (type) {
    case GraphTypeInvalid:
      return "GraphTypeInvalid";
    case GraphTypeLegacy:
      return "GraphTypeLegacy";
    case GraphTypeRefresh:
      return "GraphTypeRefresh";
    case GraphTypePlan:
      return "GraphTypePlan";
    case GraphTypePlanDestroy:
      return "GraphTypePlanDestroy";
    case GraphTypeApply:
      return "GraphTypeApply";
    case GraphTypeInput:
      return "GraphTypeInput";
    case GraphTypeValidate:
      return "GraphTypeValidate";
  }
  return fmt::format("GraphType({})", static_cast<int>(type));
}

// The transparent comparator allows lookup by string view without building a string.
// GraphTypeInvalid has no name here, so a search cannot return it.
const std::map<std::string, GraphType, std::less<>>& GraphTypeMap() {
  // Built once, on first use, and never freed, so the returned reference stays valid even while
  // other static objects are being destroyed.
  static const auto* const kMap = new std::map<std::string, GraphType, std::less<>>{
      {"legacy", GraphTypeLegacy}, {"refresh", GraphTypeRefresh},
      {"plan", GraphTypePlan},     {"plan-destroy", GraphTypePlanDestroy},
      {"apply", GraphTypeApply},   {"input", GraphTypeInput},
      {"validate", GraphTypeValidate},
  };
  return *kMap;
}

}  // namespace core
