#pragma once
// ResourceData: the view a resource's functions get of one instance during one operation.
// Typed reads go through a stack of field readers ("state", "config", "diff", "set"); writes
// go to the "set" level; State() builds the new InstanceState from all of it.
//
// One ResourceData serves one operation on one instance and is used by one task at a time;
// it is not copyable. It keeps shared references to the records it was made over and never
// modifies them.
//
// Read errors: a typed read that fails in the reader stack (a stored number that does not
// parse, a set member that cannot be read back) has no error result in Get/GetOk/GetChange;
// the reader answers "not there" and the view keeps the first such error. ReadError()
// reports it, and the operations that produce results from the view (the diff, apply,
// refresh and import steps) fail with its text instead of returning data built on a bad read.

#include <any>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/field_addr.h"
#include "helper/schema/field_reader.h"
#include "helper/schema/field_reader_multi.h"
#include "helper/schema/field_writer_map.h"
#include "helper/schema/resource_timeout.h"
#include "helper/schema/schema.h"

namespace schema {

// The internal answer of a typed read.
struct getResult {
  core::Value Value{};
  core::Value ValueProcessed{};
  bool Computed = false;
  bool Exists = false;
  SchemaPtr Schema{};  // the last schema the address resolved to, if any
};

class ResourceData {
 public:
  ResourceData(std::shared_ptr<const schemaMap> schema, std::shared_ptr<core::InstanceState> state,
               std::shared_ptr<core::ResourceConfig> config, std::shared_ptr<core::InstanceDiff> diff);
  // Copies the schema map (its schemas are shared).
  ResourceData(const schemaMap& schema, std::shared_ptr<core::InstanceState> state,
               std::shared_ptr<core::ResourceConfig> config, std::shared_ptr<core::InstanceDiff> diff);
  ResourceData(const ResourceData&) = delete;
  ResourceData& operator=(const ResourceData&) = delete;

  // ---- For resource code ----
  // Merged over every level; the type's zero value when nothing is there.
  core::Value Get(std::string_view key);
  // As Get, plus whether the value exists, is known and is not its type's zero value.
  std::pair<core::Value, bool> GetOk(std::string_view key);
  // Old from "state", new merged up to "diff".
  std::pair<core::Value, core::Value> GetChange(std::string_view key);
  bool HasChange(std::string_view key);
  base::Error Set(std::string_view key, const core::Value& value);
  void UnsafeSetFieldRaw(const std::string& key, std::string value);
  void Partial(bool on);
  void SetPartial(std::string_view key);
  std::string Id() const;
  void SetId(std::string id);
  std::map<std::string, std::string> ConnInfo() const;
  void SetConnInfo(std::map<std::string, std::string> v);
  void SetType(std::string t);
  void MarkNewResource() { isNew_ = true; }
  bool IsNewResource() const { return isNew_; }
  // "create", "read", "update", "delete" (any letter case); 20 minutes when nothing is set.
  Duration Timeout(std::string_view key) const;
  // The new state; null when the ID is empty or the collected values cannot be written. An
  // attribute whose read fails is left out (and the failure kept, see ReadError): callers
  // check ReadError before handing the state on.
  std::shared_ptr<core::InstanceState> State();

  // The first read error met by a typed read (see the file comment); empty when none.
  base::Error ReadError() const { return readErr_; }

  // ---- For the diff and lifecycle code ----
  getResult get(const FieldAddress& addr, getSource source);
  getResult getRaw(std::string_view key, getSource source);
  std::pair<getResult, getResult> getChange(std::string_view key, getSource oldLevel,
                                            getSource newLevel);
  struct DiffChange {
    core::Value Old;  // null when it does not exist in state
    core::Value New;  // null when it does not exist in the configuration
    bool Changed = false;
    bool Computed = false;
  };
  DiffChange diffChange(std::string_view key);
  // Whether the configuration holds a value not yet known anywhere at or below the
  // configuration path key (list indexes, not set codes). A read gives such a value as null or
  // its zero value, so a list read from the configuration can equal the stored one while a
  // field of it is still to be known.
  bool configHasUnknown(std::string_view key) const;

  // The views's metadata, copied into the new state's Meta.
  void SetMeta(core::Map meta) { meta_ = std::move(meta); }
  const core::Map& Meta() const { return meta_; }
  void SetTimeouts(std::shared_ptr<ResourceTimeout> t) { timeouts_ = std::move(t); }
  const std::shared_ptr<ResourceTimeout>& Timeouts() const { return timeouts_; }
  const std::shared_ptr<core::InstanceState>& PriorState() const { return state_; }
  const std::shared_ptr<core::InstanceDiff>& PlannedDiff() const { return diff_; }
  // Drops the stored state and rebuilds the readers without a "state" level (the second
  // pass of a diff that requires a new instance).
  void DropStateAndReinit();
  bool IsPartial() const { return partial_; }
  const std::shared_ptr<core::InstanceState>& NewState() const { return newState_; }

 private:
  friend class schemaMap;
  friend struct Resource;
  friend class Provider;

  void ensureInit();
  void init();
  void keepReadError(base::Error err);

  std::shared_ptr<const schemaMap> schema_;
  std::shared_ptr<core::ResourceConfig> config_;
  std::shared_ptr<core::InstanceState> state_;
  std::shared_ptr<core::InstanceDiff> diff_;
  core::Map meta_;
  std::shared_ptr<ResourceTimeout> timeouts_;
  std::shared_ptr<MultiLevelFieldReader> multiReader_;
  std::shared_ptr<MapFieldWriter> setWriter_;
  std::shared_ptr<core::InstanceState> newState_;
  bool partial_ = false;
  std::unique_ptr<std::set<std::string, std::less<>>> partialMap_;
  std::once_flag once_;
  bool isNew_ = false;
  base::Error readErr_;
};

}  // namespace schema
