/*
 * Simulates a remote service in memory, so the framework's create, read, update and delete paths
 * can run without a network. TestProvider ties the parts together: its ConfigureFunc makes a
 * FakeCloud, which the resource and data source callbacks receive as meta and unwrap with CloudOf.
 * Create and Update both end in ThingWrite, which fills the computed attributes and stores the
 * name and size that the data source later looks up. The callbacks share the store under one mutex
 * that is not recursive, so each must release it before calling a helper that locks it.
 */
#pragma once
// A provider for the framework's own tests, fuzz targets and benchmarks: one managed resource
// type ("test_thing") and one data source ("test_thing") whose schema uses every feature of
// the framework, backed by an in-memory object store (FakeCloud, the provider's meta).
//
// Not part of any library: tests include it. Each call builds new definitions.

#include <any>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/resource_timeout.h"
#include "helper/schema/schema.h"
#include "helper/schema/provider.h"

namespace schema {

// The remote objects of the test resource, by ID. Shared by every call of one provider.
struct FakeCloud {
  // Guards objects, nextId and calls. The fail errors below are read without it, so set them while
  // no operation is running.
  std::mutex mu;
  std::map<std::string, core::Map> objects;  // ID -> the attributes the provider wrote
  // Only ever increases, so an ID is not reused after a delete.
  int nextId = 1;
  std::vector<std::string> calls;  // "create", "read", "update", "delete", in call order
  // An error set here makes the matching callback return it after the call is recorded but before
  // the store changes.
  base::Error failCreate, failUpdate, failDelete;

  // Takes the mutex itself, so a caller must not already hold it: locking a std::mutex twice on
  // one thread is undefined and usually hangs.
  void record(const char* call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(call);
  }
};
using FakeCloudPtr = std::shared_ptr<FakeCloud>;

// The meta must hold a non-null FakeCloudPtr; any other type makes any_cast throw. The reference
// stays valid after the temporary pointer is gone because meta still owns the object.
inline FakeCloud& CloudOf(const std::any& meta) { return *std::any_cast<FakeCloudPtr>(meta); }

inline std::string ToLower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The attributes of "test_thing", one per feature.
inline schemaMap ThingSchema() {
  // These element schemas are shared by several attributes below, so a change to one reaches all
  // of its users.
  auto text = std::make_shared<Schema>(Schema{.Type = TypeString});
  auto number = std::make_shared<Schema>(Schema{.Type = TypeInt});

  // The element of the "ports" set. Its "id" is only Computed, so resource serialisation leaves it
  // out and filling it in does not alter a member's code.
  auto port = std::make_shared<Resource>();
  port->Schema = schemaMap{
      {"from", {.Type = TypeInt, .Required = true}},
      {"to", {.Type = TypeInt, .Required = true}},
      {"protocol", {.Type = TypeString, .Optional = true, .Default = core::Value("tcp")}},
      {"cidrs", {.Type = TypeList, .Optional = true, .Elem = SchemaPtr(text)}},
      {"id", {.Type = TypeString, .Computed = true}},
  };

  auto rule = std::make_shared<Resource>();
  rule->Schema = schemaMap{
      {"action", {.Type = TypeString, .Required = true}},
      {"priority", {.Type = TypeInt, .Optional = true}},
  };

  // The "mode" and "template" attributes name each other, so the conflict is declared from both
  // sides. The "numbers" set uses the integer itself as its hash, which makes codes predictable: 3
  // is keyed "3".
  return schemaMap{
      {"name", {.Type = TypeString, .Required = true, .ForceNew = true}},
      {"description",
       {.Type = TypeString,
        .Optional = true,
        .StateFunc = [](const core::Value& v) {
          // Lowercases the text, so "Web" becomes "web"; a value that is not a string becomes
          // empty text.
          return ToLower(v.IsString() ? v.AsString() : std::string());
        }}},
      {"label",
       {.Type = TypeString,
        .Optional = true,
        .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                               ResourceData&) { return ToLower(o) == ToLower(n); }}},
      {"secret", {.Type = TypeString, .Optional = true, .Sensitive = true}},
      {"size",
       {.Type = TypeInt,
        .Optional = true,
        .Default = core::Value(10),
        .ValidateFunc = [](const core::Value& v, const std::string& k) {
          ValidateResult r;
          // Zero passes and -1 gives an error. A value that is not an integer also passes, as this
          // check looks only at the sign.
          if (v.IsInt() && v.AsInt() < 0) r.errors.push_back(base::Errorf("{} must not be negative", k));
          return r;
        }}},
      {"ratio", {.Type = TypeFloat, .Optional = true}},
      {"enabled",
       {.Type = TypeBool,
        .Optional = true,
        .DefaultFunc = []() -> base::Result<core::Value> { return {core::Value(true), {}}; }}},
      {"replicas", {.Type = TypeInt, .Optional = true, .ForceNew = true}},
      {"region", {.Type = TypeString, .Optional = true, .Computed = true}},
      {"arn", {.Type = TypeString, .Computed = true}},
      {"mode", {.Type = TypeString, .Optional = true, .ConflictsWith = {"template"}}},
      {"template", {.Type = TypeString, .Optional = true, .ConflictsWith = {"mode"}}},
      {"old_name", {.Type = TypeString, .Optional = true, .Deprecated = "use label instead"}},
      {"legacy", {.Type = TypeString, .Optional = true, .Removed = "legacy is gone"}},
      {"tags", {.Type = TypeMap, .Optional = true}},
      {"limits", {.Type = TypeMap, .Optional = true, .Elem = TypeInt}},
      {"flags", {.Type = TypeMap, .Optional = true, .Elem = TypeBool}},
      {"weights", {.Type = TypeMap, .Optional = true, .Elem = TypeFloat}},
      {"outputs", {.Type = TypeMap, .Computed = true}},
      {"zones", {.Type = TypeList, .Optional = true, .Elem = SchemaPtr(text), .MaxItems = 3}},
      {"servers",
       {.Type = TypeList, .Optional = true, .Elem = SchemaPtr(text), .PromoteSingle = true}},
      {"attachments", {.Type = TypeList, .Computed = true, .Elem = SchemaPtr(text)}},
      {"aliases", {.Type = TypeSet, .Optional = true, .Elem = SchemaPtr(text)}},
      {"numbers",
       {.Type = TypeSet,
        .Optional = true,
        .ForceNew = true,
        .Elem = SchemaPtr(number),
        .Set = [](const core::Value& v) { return v.IsInt() ? static_cast<int>(v.AsInt()) : 0; }}},
      {"ports", {.Type = TypeSet, .Optional = true, .Elem = std::shared_ptr<const Resource>(port)}},
      {"rule",
       {.Type = TypeList,
        .Optional = true,
        .Elem = std::shared_ptr<const Resource>(rule),
        .MaxItems = 2,
        .MinItems = 1}},
  };
}

// Copies the configured attributes into the store and fills in the computed ones.
inline base::Error ThingWrite(ResourceData& d, FakeCloud& cloud) {
  // The region is both Optional and Computed, so a configured value is kept and the default fills
  // in only when it is empty.
  if (d.Get("region").AsString().empty()) {
    if (auto err = d.Set("region", core::Value("us-east"))) return err;
  }
  // Builds on the ID, for example "arn:thing-1", so Create must call SetId before it gets here.
  if (auto err = d.Set("arn", core::Value("arn:" + d.Id()))) return err;
  if (auto err = d.Set("outputs", core::Value(core::Map{{"url", core::Value("https://" + d.Id())}}))) {
    return err;
  }
  if (auto err = d.Set("attachments", core::Value(core::List{}))) return err;
  // Locked only after the attributes are set, so a failed Set returns with the store untouched.
  std::lock_guard<std::mutex> lock(cloud.mu);
  // Indexing creates the entry on the first write and finds the existing one on an update, which
  // lets Create and Update share this function.
  core::Map& obj = cloud.objects[d.Id()];
  obj["name"] = d.Get("name");
  obj["size"] = d.Get("size");
  return {};
}

inline std::shared_ptr<Resource> ThingResource() {
  auto r = std::make_shared<Resource>();
  r->Schema = ThingSchema();
  // Matches the "version < 2" test in MigrateState below; raising it for a new layout needs a
  // further step there.
  r->SchemaVersion = 2;
  r->Timeouts = std::make_shared<ResourceTimeout>();
  r->Timeouts->Create = std::chrono::minutes(30);
  r->Timeouts->Delete = std::chrono::minutes(10);
  r->MigrateState = [](int version, std::shared_ptr<core::InstanceState> s,
                       const std::any&) -> base::Result<std::shared_ptr<core::InstanceState>> {
    // Version 1 stored the size under "capacity".
    if (version < 2) {
      if (auto it = s->Attributes.find("capacity"); it != s->Attributes.end()) {
        // The value is copied before the erase because erasing invalidates the iterator. A "size"
        // already present is overwritten.
        s->Attributes["size"] = it->second;
        s->Attributes.erase(it);
      }
    }
    return {s, {}};
  };
  r->Create = [](ResourceData& d, const std::any& meta) -> base::Error {
    FakeCloud& cloud = CloudOf(meta);
    cloud.record("create");
    // Returns before an ID is taken, so a failed create leaves nextId and the resource's ID as
    // they were.
    if (cloud.failCreate) return cloud.failCreate;
    {
      // The inner scope releases the mutex before ThingWrite locks it again.
      std::lock_guard<std::mutex> lock(cloud.mu);
      d.SetId("thing-" + std::to_string(cloud.nextId++));
    }
    return ThingWrite(d, cloud);
  };
  r->Read = [](ResourceData& d, const std::any& meta) -> base::Error {
    FakeCloud& cloud = CloudOf(meta);
    cloud.record("read");
    std::lock_guard<std::mutex> lock(cloud.mu);
    // An empty ID marks the object as gone. When the object exists, the attributes are left as
    // they are and not refreshed from the store.
    if (cloud.objects.find(d.Id()) == cloud.objects.end()) d.SetId("");
    return {};
  };
  r->Update = [](ResourceData& d, const std::any& meta) -> base::Error {
    FakeCloud& cloud = CloudOf(meta);
    cloud.record("update");
    if (cloud.failUpdate) return cloud.failUpdate;
    return ThingWrite(d, cloud);
  };
  r->Delete = [](ResourceData& d, const std::any& meta) -> base::Error {
    FakeCloud& cloud = CloudOf(meta);
    cloud.record("delete");
    if (cloud.failDelete) return cloud.failDelete;
    std::lock_guard<std::mutex> lock(cloud.mu);
    // Erasing an unknown ID does nothing, so deleting an object that is already gone succeeds.
    cloud.objects.erase(d.Id());
    return {};
  };
  // Does not record itself, so an existence check leaves no trace in calls.
  r->Exists = [](ResourceData& d, const std::any& meta) -> base::Result<bool> {
    FakeCloud& cloud = CloudOf(meta);
    std::lock_guard<std::mutex> lock(cloud.mu);
    return {cloud.objects.find(d.Id()) != cloud.objects.end(), {}};
  };
  r->Importer = std::make_shared<ResourceImporter>();
  return r;
}

// The data source reads one object of the store by name.
inline std::shared_ptr<Resource> ThingDataSource() {
  auto r = std::make_shared<Resource>();
  r->Schema = schemaMap{
      {"name", {.Type = TypeString, .Required = true}},
      {"size", {.Type = TypeInt, .Computed = true}},
  };
  // Holds the mutex for the whole search, since the loop refers to entries inside the store. Like
  // Exists, it is not recorded in calls.
  r->Read = [](ResourceData& d, const std::any& meta) -> base::Error {
    FakeCloud& cloud = CloudOf(meta);
    std::lock_guard<std::mutex> lock(cloud.mu);
    const core::Value name = d.Get("name");
    // Walks the IDs in text order and stops at the first match, so among equal names "thing-10" is
    // found before "thing-2".
    for (const auto& [id, obj] : cloud.objects) {
      auto it = obj.find("name");
      if (it != obj.end() && it->second == name) {
        d.SetId(id);
        auto sit = obj.find("size");
        return d.Set("size", sit == obj.end() ? core::Value(0) : sit->second);
      }
    }
    // Finding nothing is an error here, whereas the resource's Read just clears the ID.
    return base::Errorf("no thing named {}", name.IsString() ? name.AsString() : "");
  };
  return r;
}

// The provider: one setting "endpoint" (required text), "test_thing" resource and data source;
// meta is a new FakeCloud per Configure.
inline std::shared_ptr<Provider> TestProvider() {
  auto p = std::make_shared<Provider>();
  p->Schema = schemaMap{
      {"endpoint", {.Type = TypeString, .Required = true, .Description = "Where things live"}},
      {"retries", {.Type = TypeInt, .Optional = true}},
  };
  p->ResourcesMap["test_thing"] = ThingResource();
  p->DataSourcesMap["test_thing"] = ThingDataSource();
  // Configuring again gives an empty store, so objects do not carry over. An empty endpoint fails
  // before a store is made.
  p->ConfigureFunc = [](ResourceData& d) -> base::Result<std::any> {
    if (d.Get("endpoint").AsString().empty()) return {{}, base::Error::New("endpoint is empty")};
    return {std::any(std::make_shared<FakeCloud>()), {}};
  };
  return p;
}

// A configuration whose written and evaluated forms are both m.
inline std::shared_ptr<core::ResourceConfig> ConfigOf(core::Map m) {
  auto c = std::make_shared<core::ResourceConfig>();
  // Copies before the move on the next line; in the opposite order Raw would be copied from a map
  // already moved from.
  c->Raw = m;
  c->Config = std::move(m);
  return c;
}

}  // namespace schema
