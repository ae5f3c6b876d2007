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

// Reads an object back after a create or update. `read` fills the view and sets `found`, or
// fails. An object the service does not list yet is read again after each of the client's
// ReadBackWaits (cut short by stop). When it is still missing, the view keeps its ID and the
// configured attributes, and the error says that the service does not list `what` yet: the
// object exists, so the state must keep it, and a later refresh reads it.
base::Error readBack(const leclient::Client& client, std::stop_token stop, const std::string& what,
                     const std::function<base::Error(bool& found)>& read);

// The text of a text attribute; empty when unset or of another kind.
std::string getString(schema::ResourceData& d, std::string_view key);

}  // namespace logentries
