#pragma once
// The Logentries provider: its one setting (account_key), the resource types
// "logentries_logset" and "logentries_log", and the data source "logentries_logset", served
// by the schema framework's provider object. Configuring it builds the one API client that
// every resource operation of this provider shares.
//
// Provider() is the factory the program entry hands to plugin serving; each call makes an
// independent provider. The returned object may then be used from any thread.

#include <any>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/provider.h"

namespace logentries {

std::shared_ptr<schema::Provider> Provider();

// The meta of a configured provider: a std::shared_ptr<leclient::Client> for the configured
// account key. Never fails.
base::Result<std::any> providerConfigure(schema::ResourceData& d);

// Setting name to its description, as shown when the user is asked for a missing setting.
const std::map<std::string, std::string>& descriptions();

}  // namespace logentries
