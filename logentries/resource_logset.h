#pragma once
// The log set resource, "logentries_logset": a named group of logs in the account, whose
// instance ID is the log set's key. The functions take the view of one instance and meta (the
// API client); they keep no state of their own and may run concurrently for different
// instances.

#include <any>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "logentries/meta.h"

namespace logentries {

// The attributes shared by the resource and the data source: name (required) and location
// (optional, "nonlocation" by default).
schema::schemaMap logSetSchema();

std::shared_ptr<schema::Resource> resourceLogentriesLogSet(StopFunc stop = {});

base::Error resourceLogentriesLogSetCreate(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop = {});
// Also the refresh: a log set the account no longer has drops out of the state (empty ID).
base::Error resourceLogentriesLogSetRead(schema::ResourceData& d, const std::any& meta,
                                         std::stop_token stop = {});
base::Error resourceLogentriesLogSetUpdate(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop = {});
base::Error resourceLogentriesLogSetDelete(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop = {});

}  // namespace logentries
