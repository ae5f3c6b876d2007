#include "logentries/resource_logset.h"

#include <fmt/format.h>

#include "base/log.h"
#include "leclient/client.h"

namespace logentries {

schema::schemaMap logSetSchema() {
  return schema::schemaMap{
      {"name", {.Type = schema::TypeString, .Required = true}},
      {"location",
       {.Type = schema::TypeString, .Optional = true, .Default = core::Value("nonlocation")}},
  };
}

std::shared_ptr<schema::Resource> resourceLogentriesLogSet(StopFunc stop) {
  auto r = managedResource(logSetSchema(), resourceLogentriesLogSetCreate,
                           resourceLogentriesLogSetRead, resourceLogentriesLogSetUpdate,
                           resourceLogentriesLogSetDelete, stop);
  // Import passes the view with the set's key through; the refresh after it reads the rest.
  r->Importer = std::make_shared<schema::ResourceImporter>();
  return r;
}

namespace {

// Reads the set of the view's ID (without one: the first set of its name) into the view;
// found is false when the account has no such set.
base::Error readLogSet(schema::ResourceData& d, const leclient::Client& client,
                       std::stop_token stop, bool& found) {
  leclient::LogSetReadRequest req;
  req.Key = d.Id();
  req.Name = getString(d, "name");
  auto [set, err] = client.LogSet->Read(std::move(req), stop);
  found = !err;
  // Only the client's own "no such log set" answer means the set is gone; a failed account
  // read is an error, or a bad key would empty the state.
  if (leclient::IsNoSuchLogSet(err)) return {};
  if (err) return err;
  d.SetId(set->Key);
  d.Set("location", core::Value(set->Location));
  // The name is not read back, except into a set that has none: one just imported by its key.
  if (getString(d, "name").empty()) d.Set("name", core::Value(set->Name));
  return {};
}

// The read-back after a create or update: the set must not fall out of the state because the
// service does not list it yet.
base::Error readBackLogSet(schema::ResourceData& d, const leclient::Client& client,
                           std::stop_token stop) {
  const std::string what = fmt::format("log set {} ({})", getString(d, "name"), d.Id());
  return readBack(client, stop, what, [&](bool& found) { return readLogSet(d, client, stop, found); });
}

}  // namespace

base::Error resourceLogentriesLogSetCreate(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  leclient::LogSetCreateRequest req;
  req.Name = getString(d, "name");
  req.Location = getString(d, "location");
  auto [set, err] = client->LogSet->Create(std::move(req), stop);
  if (err) return err;
  d.SetId(set->Key);
  return readBackLogSet(d, *client, stop);
}

base::Error resourceLogentriesLogSetRead(schema::ResourceData& d, const std::any& meta,
                                         std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  bool found = false;
  if (auto err = readLogSet(d, *client, stop, found)) return err;
  if (!found) {
    base::Log().Print("Logentries LogSet Not Found - Refreshing from State");
    d.SetId("");
  }
  return {};
}

base::Error resourceLogentriesLogSetUpdate(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  leclient::LogSetUpdateRequest req;
  req.Key = d.Id();
  req.Name = getString(d, "name");
  req.Location = getString(d, "location");
  if (auto [set, err] = client->LogSet->Update(std::move(req), stop); err) return err;
  return readBackLogSet(d, *client, stop);
}

base::Error resourceLogentriesLogSetDelete(schema::ResourceData& d, const std::any& meta,
                                           std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  leclient::LogSetDeleteRequest req;
  req.Key = d.Id();
  return client->LogSet->Delete(std::move(req), stop);
}

}  // namespace logentries
