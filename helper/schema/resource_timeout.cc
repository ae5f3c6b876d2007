/*
 * Fills a timeout record from a resource definition and the configuration, and carries it through
 * the metadata of diffs and states. Configuration is decoded first, on top of the definition's
 * values; the result is encoded into a diff or state and decoded from there later. Encoding and
 * decoding for both kinds of record go through one shared pair of helpers, so their format is the
 * same.
 */
#include "helper/schema/resource_timeout.h"


#include "base/duration.h"
#include "base/log.h"
#include "core/format.h"
#include "helper/schema/field_reader.h"
#include "helper/schema/float_text.h"
#include "helper/schema/resource.h"

namespace schema {

namespace {

// Each key here must also be known to Field, because metaEncode and metaDecode use its result
// without a null check.
constexpr std::string_view kTimeoutKeys[] = {"create", "read", "update", "delete", "default"};

// The field named by a timeout key (const or not with the record), or null.
template <class T>
auto* Field(T& t, std::string_view key) {
  using Ptr = decltype(&t.Create);
  // Returns the optional itself, not its value, so callers can tell an unset field from a zero one
  // and can also set it.
  if (key == "create") return &t.Create;
  if (key == "read") return &t.Read;
  if (key == "update") return &t.Update;
  if (key == "delete") return &t.Delete;
  if (key == "default") return &t.Default;
  return static_cast<Ptr>(nullptr);
}

}  // namespace

base::Error unsupportedTimeoutKeyError(std::string_view key) {
  return base::Errorf("Timeout Key ({}) is not supported", key);
}

// The definition's values go in first because they also say which operations may be configured. On
// an error the record may already hold some of the configured values.
base::Error ResourceTimeout::ConfigDecode(const Resource& r, const core::ResourceConfig& c) {
  // A copy by value: nothing the configuration sets reaches the definition.
  if (r.Timeouts) *this = *r.Timeouts;

  auto it = c.Config.find(kTimeoutsConfigKey);
  if (it == c.Config.end()) return {};
  const core::Value& raw = it->second;
  // One element that is not a map rejects the whole list. An empty list passes and changes
  // nothing.
  bool listOfMaps = raw.IsList();
  if (listOfMaps)
    for (const auto& e : raw.AsList()) listOfMaps = listOfMaps && e.IsMap();
  if (!listOfMaps) {
    base::Log().Print("[WARN] Invalid Timeout structure found, skipping timeouts");
    return {};
  }

  for (const auto& values : raw.AsList()) {
    for (const auto& [key, value] : values.AsMap()) {
      // The checks run in a fixed order: known key, text value, readable duration, declared
      // operation. A bad duration for an undeclared operation is therefore reported as a parse
      // error.
      auto* field = Field(*this, key);
      if (field == nullptr) return base::Errorf("Unsupported Timeout configuration key found ({})", key);
      if (!value.IsString())
        return base::Errorf("Error parsing Timeout for ({}): expected a duration text, got {}", key,
                            ValueKindName(value));
      auto [d, err] = base::ParseDuration(value.AsString());
      if (err) return base::Errorf("Error parsing Timeout for ({}): {}", key, err.Text());
      // Only a field that already has a value may be overridden. A definition that sets just
      // Default does not open "create" to configuration.
      if (!field->has_value()) return unsupportedTimeoutKeyError(key);
      *field = d;
    }
  }
  return {};
}

core::Map ResourceTimeout::metaEncode() const {
  core::Map m;
  for (auto key : kTimeoutKeys) {
    const auto* field = Field(*this, key);
    if (field->has_value()) m.emplace(std::string(key), static_cast<int64_t>((*field)->count()));
  }
  // Default fills the keys that have no value of their own; try_emplace leaves the others alone.
  // With Create at 1h and Default at 10m, create stays 3600000000000 and the other four keys
  // become 600000000000.
  if (Default) {
    for (auto key : kTimeoutKeys) m.try_emplace(std::string(key), static_cast<int64_t>(Default->count()));
  }
  return m;
}

// Keys missing from the map leave their fields as they were, so decoding adds to a record instead
// of resetting it.
void ResourceTimeout::metaDecode(const core::Value& entry) {
  const core::Map* times = entry.GetMap();
  if (times == nullptr || times->empty()) return;
  for (auto key : kTimeoutKeys) {
    auto it = times->find(key);
    // A value of an unusable kind sets the field to zero; it does not leave it unset.
    if (it != times->end()) *Field(*this, key) = DefaultTimeout(it->second);
  }
}

namespace {

base::Error Encode(const ResourceTimeout& t, core::Map& meta) {
  core::Map m = t.metaEncode();
  // Replaces an earlier entry and leaves other metadata alone. An empty record writes nothing, so
  // an entry already there stays.
  if (!m.empty()) meta.insert_or_assign(std::string(kTimeoutKey), core::Value(std::move(m)));
  return {};
}

base::Error Decode(ResourceTimeout& t, const core::Map& meta) {
  auto it = meta.find(kTimeoutKey);
  if (it == meta.end()) return {};
  // Checked before the record is touched, so a failed decode leaves it unchanged.
  if (!it->second.IsMap())
    return base::Errorf("timeouts metadata is a {}, not a map", ValueKindName(it->second));
  t.metaDecode(it->second);
  return {};
}

}  // namespace

base::Error ResourceTimeout::DiffEncode(core::InstanceDiff& d) const { return Encode(*this, d.Meta); }
base::Error ResourceTimeout::StateEncode(core::InstanceState& s) const { return Encode(*this, s.Meta); }
base::Error ResourceTimeout::DiffDecode(const core::InstanceDiff& d) { return Decode(*this, d.Meta); }
base::Error ResourceTimeout::StateDecode(const core::InstanceState& s) { return Decode(*this, s.Meta); }

Duration DefaultTimeout(const core::Value& v) {
  if (v.IsInt()) return Duration(v.AsInt());
  if (v.IsFloat()) {
    // The fraction is dropped, so 7.9 gives 7. A float that does not fit, such as 1e300, falls
    // through to the warning and zero.
    if (auto i = TruncateToInt(v.AsFloat())) return Duration(*i);
  }
  base::Log().Printf("[WARN] Unknown type in DefaultTimeout: {}", core::GoString(v));
  return Duration(0);
}

}  // namespace schema
