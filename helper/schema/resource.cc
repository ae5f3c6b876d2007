/*
 * Checks a resource definition for mistakes and returns the first fault found. Data sources must
 * have no write functions; managed resources need Read and Delete, and an Update that fits their
 * fields. Reserved names and the schema itself come last.
 */
#include "helper/schema/resource.h"

#include "core/format.h"

namespace schema {

base::Error InternalValidate(const Resource* r, const schemaMap* top, bool writable) {
  if (r == nullptr) return base::Error::New("resource is nil");
  return r->InternalValidate(top, writable);
}

base::Error Resource::InternalValidate(const schemaMap* top, bool writable) const {
  if (!writable && (Create || Update || Delete))
    return base::Error::New("must not implement Create, Update or Delete");

  const schemaMap* tsm = top;
  if (writable && isTopLevel()) {
    if (!Update) {
      std::vector<std::string> nonForceNew;
      // A null schema entry counts as a fault here. With name ForceNew and size neither ForceNew
      // nor Computed, the message lists only size.
      for (const auto& [k, v] : Schema)
        if (!v || (!v->ForceNew && !v->Computed)) nonForceNew.push_back(k);
      if (!nonForceNew.empty())
        return base::Errorf("No Update defined, must set ForceNew on: {}",
                            core::GoString(nonForceNew));
    } else {
      bool nonUpdateable = true;
      for (const auto& [k, v] : Schema) {
        (void)k;
        // Computed together with Optional can be changed by the user, so such a field justifies an
        // Update; Computed alone does not.
        if (!v || !(v->ForceNew || (v->Computed && !v->Optional))) {
          nonUpdateable = false;
          break;
        }
      }
      if (nonUpdateable)
        return base::Error::New(
            "All fields are ForceNew or Computed w/out Optional, Update is superfluous");
    }
    if (!Read) return base::Error::New("Read must be implemented");
    if (!Delete) return base::Error::New("Delete must be implemented");
    tsm = &Schema;
  }

  if (tsm != nullptr) {
    for (const auto& [k, v] : *tsm) {
      (void)v;
      if (isReservedResourceFieldName(k))
        return base::Errorf("{} is a reserved field name for a resource", k);
    }
  }
  return Schema.InternalValidate(tsm);
}

}  // namespace schema
