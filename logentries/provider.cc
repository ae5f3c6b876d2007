/*
 * Builds a provider whose two resource types and one data source reach the service through the
 * client made at configure time. The factory fills a new object per call, and configuring turns
 * the account key into the meta value that the resource functions later unpack.
 */
#include "logentries/provider.h"

#include "helper/schema/schema.h"
#include "leclient/client.h"
#include "logentries/data_source_logset.h"
#include "logentries/meta.h"
#include "logentries/resource_log.h"
#include "logentries/resource_logset.h"

namespace logentries {

const std::map<std::string, std::string>& descriptions() {
  static const std::map<std::string, std::string> kDescriptions = {
      {"account_key", "The Log Entries account key."},
  };
  return kDescriptions;
}

std::shared_ptr<schema::Provider> Provider() {
  auto p = std::make_shared<schema::Provider>();
  // The resource functions ask for the stop token at each call: it is the provider's live
  // one, and the provider outlives every call it dispatches.
  StopFunc stop = [w = std::weak_ptr<schema::Provider>(p)]() -> std::stop_token {
    // The provider's own maps hold the resources given this callback, so a shared pointer here
    // would form a cycle and keep the provider alive. Once it is gone, the default token reports
    // no stop.
    auto sp = w.lock();
    return sp ? sp->StopContext() : std::stop_token();
  };
  p->Schema = schema::schemaMap{
      {"account_key",
       {.Type = schema::TypeString,
        .Required = true,
        .DefaultFunc = schema::EnvDefaultFunc("LOGENTRIES_ACCOUNT_KEY", nullptr),
        .Description = descriptions().at("account_key")}},
  };
  p->ResourcesMap["logentries_log"] = resourceLogentriesLog(stop);
  p->ResourcesMap["logentries_logset"] = resourceLogentriesLogSet(stop);
  p->DataSourcesMap["logentries_logset"] = dataSourceLogentriesLogSet(stop);
  p->ConfigureFunc = providerConfigure;
  return p;
}

base::Result<std::any> providerConfigure(schema::ResourceData& d) {
  return {std::any(leclient::NewClient(getString(d, "account_key"))), {}};
}

}  // namespace logentries
