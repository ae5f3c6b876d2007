/*
 * Formats instance descriptions and connection details as text, either short for people or in full
 * for debugging.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "core/format.h"
#include "core/instance.h"

namespace core {

// Drops the first path element: {"root", "a", "b"} with Id "x" gives "module.a.b.x", while a path
// of one element or none gives "x".
std::string InstanceInfo::HumanId() const {
  if (ModulePath.size() <= 1) return Id;
  std::vector<std::string> rest(ModulePath.begin() + 1, ModulePath.end());
  return fmt::format("module.{}.{}", fmt::join(rest, "."), Id);
}

std::string InstanceInfo::GoString() const {
  return fmt::format("*core.InstanceInfo{{Id:{}, ModulePath:{}, Type:{}}}", base::Quote(Id),
                     core::GoString(ModulePath), base::Quote(Type));
}

std::string HumanId(const InstanceInfoPtr& info) { return info ? info->HumanId() : "<nil>"; }

std::string EphemeralState::GoString() const {
  return fmt::format("core.EphemeralState{{ConnInfo:{}, Type:{}}}", core::GoString(ConnInfo),
                     base::Quote(Type));
}

}  // namespace core
