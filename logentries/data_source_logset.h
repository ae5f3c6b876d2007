#pragma once
// The log set data source, "logentries_logset": reads an existing log set of the account by
// its name, giving its key as the ID and its location. A name no set has gives no state and no
// error.

#include <any>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "logentries/meta.h"

namespace logentries {

std::shared_ptr<schema::Resource> dataSourceLogentriesLogSet(StopFunc stop = {});

base::Error dataSourceLogentriesLogSetRead(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop = {});

}  // namespace logentries
