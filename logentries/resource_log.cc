#include "logentries/resource_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "core/format.h"
#include "logentries/retention.h"

namespace logentries {
namespace {

// "[a b c]": the names separated by single blanks, in brackets.
std::string Bracketed(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, " "));
}

std::string TextOf(const core::Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : core::ValueString(v);
}

// One error naming the value and the valid choices when the value is not one of them.
schema::ValidateResult ValidateChoice(const core::Value& value, const std::vector<std::string>& choices,
                                      const char* what) {
  schema::ValidateResult r;
  const std::string text = TextOf(value);
  if (value.IsString() && sliceContains(text, choices)) return r;
  r.errors.push_back(base::Errorf("{}: {} (must be one of: {})", what, text, Bracketed(choices)));
  return r;
}

// The log set the log is in now. During a replacement the view merges the planned diff, whose
// logset_id names the new set; the stored value is the one the service knows the log by.
std::string CurrentLogSet(schema::ResourceData& d) {
  auto [old, unused] = d.GetChange("logset_id");
  const std::string* s = old.GetString();
  if (s && !s->empty()) return *s;
  return getString(d, "logset_id");
}

}  // namespace

const std::vector<std::string>& logSourceNames() {
  static const std::vector<std::string> kSources = {"token", "syslog", "agent", "api"};
  return kSources;
}

bool sliceContains(const std::string& text, const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (s == text) return true;
  }
  return false;
}

std::string lookupTypeShortcut(const std::string& typeKey,
                               const std::vector<leclient::LogType>& types) {
  for (const leclient::LogType& t : types) {
    if (t.Key == typeKey) return t.Shortcut;
  }
  return {};
}

schema::ValidateResult validateRetentionPeriod(const core::Value& value, const std::string&) {
  return ValidateChoice(value, retentionPeriodNames(), "Invalid retention period");
}

schema::ValidateResult validateLogSource(const core::Value& value, const std::string&) {
  return ValidateChoice(value, logSourceNames(), "Invalid log source option");
}

std::shared_ptr<schema::Resource> resourceLogentriesLog(StopFunc stop) {
  schema::schemaMap attributes{
      {"token", {.Type = schema::TypeString, .Computed = true, .ForceNew = true}},
      {"logset_id", {.Type = schema::TypeString, .Required = true, .ForceNew = true}},
      {"name", {.Type = schema::TypeString, .Required = true}},
      {"filename", {.Type = schema::TypeString, .Optional = true}},
      {"retention_period",
       {.Type = schema::TypeString,
        .Optional = true,
        .Default = core::Value("ACCOUNT_DEFAULT"),
        .ValidateFunc = validateRetentionPeriod}},
      {"source",
       {.Type = schema::TypeString,
        .Optional = true,
        .Default = core::Value("token"),
        .ValidateFunc = validateLogSource}},
      {"type", {.Type = schema::TypeString, .Optional = true, .Default = core::Value("")}},
  };
  auto r = managedResource(std::move(attributes), resourceLogentriesLogCreate,
                           resourceLogentriesLogRead, resourceLogentriesLogUpdate,
                           resourceLogentriesLogDelete, stop);
  // Import passes the view with the log's key through; the refresh after it reads the rest,
  // the log's set included.
  r->Importer = std::make_shared<schema::ResourceImporter>();
  return r;
}

base::Error resourceLogentriesLogCreate(schema::ResourceData& d, const std::any& meta,
                                        std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  auto [retention, rerr] = retentionPeriodForEnum(getString(d, "retention_period"));
  if (rerr) return rerr;

  leclient::LogCreateRequest req;
  req.LogSetKey = getString(d, "logset_id");
  req.Name = getString(d, "name");
  req.Retention = std::to_string(retention);
  req.Type = getString(d, "type");
  req.Source = getString(d, "source");
  req.Filename = getString(d, "filename");
  auto [log, err] = client->Log->Create(std::move(req), stop);
  if (err) return err;
  d.SetId(log->Key);
  return mapLogToSchema(*client, *log, d, stop);
}

namespace {

// Reads the log of the view's ID into the view; found is false when the service says the log
// is not found. Only the service saying so counts: a transport failure or a proxy's "404 page
// not found" is not a deleted log.
base::Error readLog(schema::ResourceData& d, const leclient::Client& client, std::stop_token stop,
                    bool& found) {
  leclient::LogReadRequest req;
  req.LogSetKey = getString(d, "logset_id");
  req.Key = d.Id();
  auto [log, err] = client.Log->Read(std::move(req), stop);
  found = !err;
  if (leclient::IsNotFound(err)) return {};
  if (err) return err;
  if (getString(d, "logset_id").empty()) {
    // An imported log: its reply does not name its set, the account's listing does.
    auto [set, serr] = client.LogSet->KeyOfSetHolding(d.Id(), stop);
    if (serr) return serr;
    d.Set("logset_id", core::Value(set));
  }
  return mapLogToSchema(client, *log, d, stop);
}

}  // namespace

base::Error resourceLogentriesLogRead(schema::ResourceData& d, const std::any& meta,
                                      std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  bool found = false;
  if (auto err = readLog(d, *client, stop, found)) return err;
  if (!found) {
    base::Log().Print("Logentries Log Not Found - Refreshing from State");
    d.SetId("");
  }
  return {};
}

base::Error resourceLogentriesLogUpdate(schema::ResourceData& d, const std::any& meta,
                                        std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  leclient::LogUpdateRequest req;
  req.Key = d.Id();
  req.Name = getString(d, "name");
  req.Type = getString(d, "type");
  req.Source = getString(d, "source");
  // The service takes the configured name here, unlike on create.
  req.Retention = getString(d, "retention_period");
  req.Filename = getString(d, "filename");
  if (auto [log, err] = client->Log->Update(std::move(req), stop); err) return err;
  // The read-back must not drop the log because the service does not list it yet.
  const std::string what = fmt::format("log {} ({})", getString(d, "name"), d.Id());
  leclient::Client& api = *client;  // a structured binding cannot be captured by every compiler
  return readBack(api, stop, what, [&](bool& found) { return readLog(d, api, stop, found); });
}

base::Error resourceLogentriesLogDelete(schema::ResourceData& d, const std::any& meta,
                                        std::stop_token stop) {
  auto [client, cerr] = clientOf(meta);
  if (cerr) return cerr;
  leclient::LogDeleteRequest req;
  req.LogSetKey = CurrentLogSet(d);
  req.Key = d.Id();
  return client->Log->Delete(std::move(req), stop);
}

base::Error mapLogToSchema(const leclient::Client& client, const leclient::Log& log,
                           schema::ResourceData& d, std::stop_token stop) {
  d.Set("token", core::Value(log.Token));
  d.Set("name", core::Value(log.Name));
  d.Set("filename", core::Value(log.Filename));

  auto [retention, rerr] = enumForRetentionPeriod(log.Retention);
  if (rerr) return rerr;
  d.Set("retention_period", core::Value(retention));
  d.Set("source", core::Value(log.Source));

  if (!log.Type.empty()) {
    auto [defaults, derr] = client.LogType->ReadDefault({}, stop);
    if (derr) return derr;
    std::string shortcut = lookupTypeShortcut(log.Type, defaults);
    if (shortcut.empty()) {
      auto [all, aerr] = client.LogType->Read({}, stop);
      if (aerr) return aerr;
      shortcut = lookupTypeShortcut(log.Type, all);
    }
    d.Set("type", core::Value(shortcut));
  }
  return {};
}

}  // namespace logentries
