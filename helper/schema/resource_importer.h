#pragma once
// ResourceImporter: how a resource type is imported. An absent State function passes the
// view through unchanged.

#include <any>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace schema {

class ResourceData;

// Gives the views of the imported objects (usually just the one it was given).
using StateFunc = std::function<base::Result<std::vector<std::shared_ptr<ResourceData>>>(
    std::shared_ptr<ResourceData> d, const std::any& meta)>;

struct ResourceImporter {
  schema::StateFunc State{};

  // Every importer is acceptable.
  base::Error InternalValidate() const { return {}; }
};

}  // namespace schema
