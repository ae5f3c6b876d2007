/*
 * Gives resource functions a view of one instance, layered from the stored state, the
 * configuration, the diff and the values written during the call, and builds the resulting state
 * from it. Reads go through one multi-level reader up to the level asked for; writes land in a
 * writer whose live map is the top level, so Get sees an earlier Set. Readers and writer are
 * created on first use by ensureInit. A failed read is not returned to the caller: the first error
 * is kept in the view. State() finally flattens the values into attributes and adds the ID,
 * connection info and metadata.
 */
#include "helper/schema/resource_data.h"

#include <cctype>

#include "base/log.h"
#include "helper/schema/field_reader_config.h"
#include "helper/schema/field_reader_diff.h"
#include "helper/schema/field_reader_map.h"
#include "helper/schema/set.h"

namespace schema {

ResourceData::ResourceData(std::shared_ptr<const schemaMap> schema,
                           std::shared_ptr<core::InstanceState> state,
                           std::shared_ptr<core::ResourceConfig> config,
                           std::shared_ptr<core::InstanceDiff> diff)
    : schema_(std::move(schema)),
      config_(std::move(config)),
      state_(std::move(state)),
      diff_(std::move(diff)) {
  // The schema pointer is dereferenced without checks elsewhere, so a null one becomes an empty
  // map.
  if (!schema_) schema_ = std::make_shared<const schemaMap>();
}

// Copies the map, so the view does not depend on the caller's map staying alive.
ResourceData::ResourceData(const schemaMap& schema, std::shared_ptr<core::InstanceState> state,
                           std::shared_ptr<core::ResourceConfig> config,
                           std::shared_ptr<core::InstanceDiff> diff)
    : ResourceData(std::make_shared<const schemaMap>(schema), std::move(state), std::move(config),
                   std::move(diff)) {}

void ResourceData::ensureInit() {
  std::call_once(once_, [this] { init(); });
}

void ResourceData::init() {
  // The new state carries the ID, connection info and type; its attributes are rebuilt by
  // State() from the readers, so the stored ones are not copied (a large state would be
  // copied for nothing on every operation).
  newState_ = std::make_shared<core::InstanceState>();
  if (state_) {
    // The lock covers only the copying. Meta is copied deeply so that changes to the new state
    // cannot reach the stored one.
    state_->Lock();
    newState_->ID = state_->ID;
    newState_->Ephemeral = state_->Ephemeral;
    newState_->Meta = core::DeepCopyMap(state_->Meta);
    newState_->Tainted = state_->Tainted;
    state_->Unlock();
  }
  setWriter_ = std::make_shared<MapFieldWriter>(schema_);

  std::map<std::string, std::shared_ptr<FieldReader>, std::less<>> readers;
  if (state_) {
    // The pointer shares ownership of the whole state while pointing at its Attributes, so the map
    // lives as long as the reader does.
    readers["state"] = std::make_shared<MapFieldReader>(
        std::make_shared<BasicMapReader>(std::shared_ptr<const FlatMap>(state_, &state_->Attributes),
                                         /*frozen=*/true),
        schema_);
  }
  if (config_) readers["config"] = std::make_shared<ConfigFieldReader>(config_, schema_);
  if (diff_) {
    // At this point readers holds at most state and config, so the diff is resolved on top of
    // those two and never on itself or on written values.
    auto source = std::make_shared<MultiLevelFieldReader>(
        std::vector<std::string>{"state", "config"}, readers);
    readers["diff"] = std::make_shared<DiffFieldReader>(diff_, source, schema_);
  }
  // Points at the writer's own map rather than a copy, which is how later writes become readable;
  // ownership is shared with the writer.
  readers["set"] = std::make_shared<MapFieldReader>(
      std::make_shared<BasicMapReader>(
          std::shared_ptr<const FlatMap>(setWriter_, &setWriter_->Map())),
      schema_);
  multiReader_ = std::make_shared<MultiLevelFieldReader>(
      std::vector<std::string>{"state", "config", "diff", "set"}, std::move(readers));
}

void ResourceData::DropStateAndReinit() {
  // Uses up the once flag first; otherwise the next ensureInit would run init again and throw away
  // values written since. The direct init call then starts with a fresh writer and an empty ID.
  ensureInit();
  state_.reset();
  init();
}

void ResourceData::keepReadError(base::Error err) {
  if (readErr_.ok()) readErr_ = std::move(err);
}

getResult ResourceData::get(const FieldAddress& addr, getSource source) {
  ensureInit();
  // The highest level bit wins, and state is the fallback. For example, getSourceConfig |
  // getSourceExact reads "config" alone, while getSourceDiff without the exact bit merges the
  // levels up to "diff".
  bool exact = (source & getSourceExact) != 0;
  getSource levelBits = source & getSourceLevelMask;
  std::string_view level = "state";
  if (levelBits & getSourceSet) {
    level = "set";
  } else if (levelBits & getSourceDiff) {
    level = "diff";
  } else if (levelBits & getSourceConfig) {
    level = "config";
  }

  auto [result, err] = exact ? multiReader_->ReadFieldExact(addr, level)
                             : multiReader_->ReadFieldMerge(addr, level);
  if (err) {
    // No error travels out of a typed read: the view keeps the first one and the operation
    // that used the view fails with it (see ReadError). The read answers "not there".
    keepReadError(err);
    result = FieldReadResult{};
  }

  getResult out;
  auto schemaList = addrToSchema(addr, *schema_);
  if (!schemaList.empty()) out.Schema = schemaList.back();
  // Callers get a value of the field's type even when nothing is stored, such as 0 for an integer;
  // Exists still tells the two cases apart.
  if (result.Value.IsNull() && out.Schema) result.Value = result.ValueOrZero(*out.Schema);
  out.Value = std::move(result.Value);
  out.ValueProcessed = std::move(result.ValueProcessed);
  out.Computed = result.Computed;
  out.Exists = result.Exists;
  return out;
}

getResult ResourceData::getRaw(std::string_view key, getSource source) {
  return get(SplitKey(key), source);
}

std::pair<getResult, getResult> ResourceData::getChange(std::string_view key, getSource oldLevel,
                                                        getSource newLevel) {
  // Separate addresses: a reader may rewrite the one it is given.
  FieldAddress o = SplitKey(key);
  FieldAddress n = SplitKey(key);
  getResult oldResult = get(o, oldLevel);
  getResult newResult = get(n, newLevel);
  return {std::move(oldResult), std::move(newResult)};
}

ResourceData::DiffChange ResourceData::diffChange(std::string_view key) {
  // The new side is read from the configuration alone, so a value that exists only in the state
  // counts as removed: Old is filled, New keeps its default and Changed is true. If neither side
  // exists, Changed is false.
  auto [o, n] = getChange(key, getSourceState, getSourceConfig | getSourceExact);
  DiffChange out;
  if (o.Exists) out.Old = std::move(o.Value);
  if (n.Exists) out.New = std::move(n.Value);
  out.Changed = out.Old != out.New;
  out.Computed = n.Computed;
  return out;
}

bool ResourceData::configHasUnknown(std::string_view key) const {
  // A path that passes through a single value is no path of the configuration: not unknown.
  base::Error notFound;
  return config_ && config_->IsComputed(key, &notFound);
}

core::Value ResourceData::Get(std::string_view key) { return GetOk(key).first; }

std::pair<core::Value, bool> ResourceData::GetOk(std::string_view key) {
  // A field explicitly set to 0 or false therefore gives its value together with false, just like
  // one that was never set.
  getResult r = getRaw(key, getSourceSet);
  bool exists = r.Exists && !r.Computed;
  if (exists) {
    // The zero value of the type stands for "not set" (false, 0, "", empty collections).
    core::Value zero = r.Schema ? r.Schema->Type.Zero() : core::Value();
    exists = r.Value != zero;
  }
  return {std::move(r.Value), exists};
}

std::pair<core::Value, core::Value> ResourceData::GetChange(std::string_view key) {
  // The new value stops at the diff level, so a Set made during the operation does not alter what
  // GetChange and HasChange report.
  auto [o, n] = getChange(key, getSourceState, getSourceDiff);
  return {std::move(o.Value), std::move(n.Value)};
}

bool ResourceData::HasChange(std::string_view key) {
  auto [o, n] = GetChange(key);
  // Sets compare by their members (core::Value equality asks the Set).
  return o != n;
}

base::Error ResourceData::Set(std::string_view key, const core::Value& value) {
  ensureInit();
  return setWriter_->WriteField(SplitKey(key), value);
}

// A key outside the schema reaches the resulting state only if the schema has the
// "__has_dynamic_attributes" entry.
void ResourceData::UnsafeSetFieldRaw(const std::string& key, std::string value) {
  ensureInit();
  setWriter_->unsafeWriteField(key, std::move(value));
}

void ResourceData::Partial(bool on) {
  partial_ = on;
  if (on) {
    // Switching partial mode on again keeps the names marked so far; switching it off drops them.
    if (!partialMap_) partialMap_ = std::make_unique<std::set<std::string, std::less<>>>();
  } else {
    partialMap_.reset();
  }
}

void ResourceData::SetPartial(std::string_view key) {
  if (partial_ && partialMap_) partialMap_->emplace(key);
}

std::string ResourceData::Id() const {
  // Once the new state exists it decides alone, so an ID cleared with SetId("") stays empty and
  // does not fall back to the stored one.
  if (newState_) return newState_->ID;
  if (state_) return state_->ID;
  return "";
}

void ResourceData::SetId(std::string id) {
  ensureInit();
  newState_->ID = std::move(id);
}

std::map<std::string, std::string> ResourceData::ConnInfo() const {
  if (newState_) return newState_->Ephemeral.ConnInfo;
  if (state_) return state_->Ephemeral.ConnInfo;
  return {};
}

void ResourceData::SetConnInfo(std::map<std::string, std::string> v) {
  ensureInit();
  newState_->Ephemeral.ConnInfo = std::move(v);
}

void ResourceData::SetType(std::string t) {
  ensureInit();
  newState_->Ephemeral.Type = std::move(t);
}

// Tries the operation's own timeout, then the configured Default, then the constant. The key
// ignores case, and an unknown key starts at Default.
Duration ResourceData::Timeout(std::string_view key) const {
  std::string k(key);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!timeouts_) return kDefaultOperationTimeout;
  const std::optional<Duration>* field = nullptr;
  if (k == "create") {
    field = &timeouts_->Create;
  } else if (k == "read") {
    field = &timeouts_->Read;
  } else if (k == "update") {
    field = &timeouts_->Update;
  } else if (k == "delete") {
    field = &timeouts_->Delete;
  }
  if (field && field->has_value()) return **field;
  if (timeouts_->Default) return *timeouts_->Default;
  return kDefaultOperationTimeout;
}

std::shared_ptr<core::InstanceState> ResourceData::State() {
  auto result = std::make_shared<core::InstanceState>();
  result->ID = Id();
  result->Meta = meta_;
  // An empty ID means the object does not exist, and null is how the caller learns that it is
  // gone.
  if (result->ID.empty()) return nullptr;
  ensureInit();

  if (timeouts_) {
    if (auto err = timeouts_->StateEncode(*result))
      base::Log().Printf("[ERR] Error encoding Timeout meta to Instance State: {}", err.Text());
  }

  bool hasDynamicAttributes = schema_->count("__has_dynamic_attributes") > 0;
  if (hasDynamicAttributes) base::Log().Printf("[INFO] Resource {} has dynamic attributes", result->ID);

  core::Map rawMap;
  for (const auto& [k, s] : *schema_) {
    (void)s;
    getSource source = getSourceSet;
    if (partial_) {
      // In partial mode only names marked with SetPartial take their new value. With size marked
      // and name not, size comes from the written level and name keeps what the state holds.
      source = getSourceState;
      if (partialMap_ && partialMap_->count(k) > 0) source = getSourceSet;
    }
    getResult raw = get({k}, source);
    // Values that are still unknown are left out, and the processed form is stored in preference
    // to the plain one.
    if (raw.Exists && !raw.Computed)
      rawMap.emplace(k, raw.ValueProcessed.IsNull() ? std::move(raw.Value) : std::move(raw.ValueProcessed));
  }

  MapFieldWriter mapW(schema_);
  if (mapW.WriteField({}, core::Value(std::move(rawMap)))) return nullptr;
  result->Attributes = std::move(mapW.Map());

  if (hasDynamicAttributes) {
    // Keys written raw survive, but never override the schema's own attributes.
    for (const auto& [k, v] : setWriter_->Map()) result->Attributes.emplace(k, v);
  }
  if (newState_) result->Ephemeral = newState_->Ephemeral;

  // A removed map is stored as no keys at all.
  for (const auto& [k, s] : *schema_) {
    if (!s || s->Type != TypeMap) continue;
    auto it = result->Attributes.find(k);
    if (it != result->Attributes.end() && it->second.empty()) result->Attributes.erase(it);
  }
  // Written after the schema's attributes, so the real ID replaces anything stored under "id".
  if (std::string id = Id(); !id.empty()) result->Attributes["id"] = id;
  // After DropStateAndReinit there is no old state, so the taint mark is not carried over.
  if (state_) result->Tainted = state_->Tainted;
  return result;
}

}  // namespace schema
