#pragma once
// What the provider hands its resource functions: meta, the API client built when the
// provider was configured, and the provider's stop signal, which ends a request in flight
// when the host asks the provider to stop.
//
// The client is shared by every operation of one provider and may be used from any thread.

#include <any>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "leclient/client.h"

namespace logentries {

// The stop token of the provider at the time of the call; empty: requests are never stopped.
using StopFunc = std::function<std::stop_token()>;

// A resource function that also watches a stop token.
using StoppableFunc = base::Error (*)(schema::ResourceData& d, const std::any& meta,
                                      std::stop_token stop);

// The API client in meta; "provider is not configured" when meta holds none (no successful
// configure yet).
base::Result<std::shared_ptr<leclient::Client>> clientOf(const std::any& meta);

// The resource function as the framework calls it, with the provider's stop token added.
std::function<base::Error(schema::ResourceData&, const std::any&)> withStop(StoppableFunc fn,
                                                                            StopFunc stop);

// A managed resource over the schema whose four functions watch the provider's stop token.
std::shared_ptr<schema::Resource> managedResource(schema::schemaMap schema, StoppableFunc create,
                                                  StoppableFunc read, StoppableFunc update,
                                                  StoppableFunc del, const StopFunc& stop);

// The text of a text attribute; empty when unset or of another kind.
std::string getString(schema::ResourceData& d, std::string_view key);

}  // namespace logentries
