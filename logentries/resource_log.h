#pragma once
// The log resource, "logentries_log": one log inside a log set of the account, whose instance
// ID is the log's key. Moving a log to another set (logset_id) replaces it. The functions take
// the view of one instance and meta (the API client); they keep no state of their own and may
// run concurrently for different instances.

#include <any>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/schema.h"
#include "leclient/client.h"
#include "leclient/records.h"
#include "logentries/meta.h"

namespace logentries {

// "token", "syslog", "agent", "api".
const std::vector<std::string>& logSourceNames();

std::shared_ptr<schema::Resource> resourceLogentriesLog(StopFunc stop = {});

base::Error resourceLogentriesLogCreate(schema::ResourceData& d, const std::any& meta,
                                        std::stop_token stop = {});
// Also the refresh: a log the service reports as not found drops out of the state (empty ID).
base::Error resourceLogentriesLogRead(schema::ResourceData& d, const std::any& meta,
                                      std::stop_token stop = {});
base::Error resourceLogentriesLogUpdate(schema::ResourceData& d, const std::any& meta,
                                        std::stop_token stop = {});
base::Error resourceLogentriesLogDelete(schema::ResourceData& d, const std::any& meta,
                                        std::stop_token stop = {});

// Copies a log as the service reports it into the view. The log type's key becomes its
// shortcut, looked up in the default types first and in all types only when the default list
// lacks it.
base::Error mapLogToSchema(const leclient::Client& client, const leclient::Log& log,
                           schema::ResourceData& d, std::stop_token stop = {});

// The shortcut of the first log type whose key is typeKey; empty when none has it.
std::string lookupTypeShortcut(const std::string& typeKey,
                               const std::vector<leclient::LogType>& types);

// Whether list holds text, compared exactly.
bool sliceContains(const std::string& text, const std::vector<std::string>& list);

// The checks of retention_period and source: no warnings; one error for a value outside the
// valid names (letter case matters).
schema::ValidateResult validateRetentionPeriod(const core::Value& value, const std::string& key);
schema::ValidateResult validateLogSource(const core::Value& value, const std::string& key);

}  // namespace logentries
