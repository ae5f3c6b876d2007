#include "logentries/data_source_logset.h"

#include "logentries/resource_logset.h"

namespace logentries {

std::shared_ptr<schema::Resource> dataSourceLogentriesLogSet(StopFunc stop) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = logSetSchema();
  r->Read = withStop(dataSourceLogentriesLogSetRead, std::move(stop));
  return r;
}

base::Error dataSourceLogentriesLogSetRead(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop) {
  // Without an ID yet, the read finds the set by its name.
  return resourceLogentriesLogSetRead(d, meta, stop);
}

}  // namespace logentries
