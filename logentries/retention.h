#pragma once
// The retention periods a log can have: the names the configuration uses and the
// milliseconds the service counts, one-to-one. Pure functions over a constant table; safe from
// any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace logentries {

// The valid retention names, shortest span first, then "UNLIMITED" and "ACCOUNT_DEFAULT".
const std::vector<std::string>& retentionPeriodNames();

// The milliseconds of a retention name; "Unknown retention period: <name>" for any other text.
base::Result<int64_t> retentionPeriodForEnum(const std::string& name);

// The retention name of a number of milliseconds; "Unknown retention period: <ms>" for any
// value outside the table.
base::Result<std::string> enumForRetentionPeriod(int64_t milliseconds);

}  // namespace logentries
