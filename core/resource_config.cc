/*
 * Resolves dotted paths in a resource's configuration and answers whether a value is set, computed
 * or missing. LookupPath does the walking over a map; the ResourceConfig readers choose between
 * the written map and the evaluated one and call it. IsComputed looks in Config, and Get uses that
 * answer to read either Raw or Config. Readers without an error argument send a lookup error to
 * the log, while the others hand it to the caller. The rest compares, copies and prints whole
 * records.
 */
#include "core/resource_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/strconv.h"
#include "core/format.h"
#include "core/instance.h"
#include "core/key_parts.h"

namespace core {
namespace {

std::string JoinFrom(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

// A list index: an optional sign, then "0x"/"0X" hexadecimal, a leading "0" octal, or
// decimal. Other prefixes and digit separators are not indexes.
std::optional<int64_t> ParseIndex(std::string_view part) {
  std::string_view digits = part;
  // The sign is removed only for the prefix checks; ParseInt below gets the whole part. So "-1"
  // parses to -1, and the caller's range check turns it away.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.find('_') != std::string_view::npos) return std::nullopt;
  if (digits.size() >= 2 && digits[0] == '0' &&
      (digits[1] == 'b' || digits[1] == 'B' || digits[1] == 'o' || digits[1] == 'O')) {
    return std::nullopt;
  }
  // Base 0 lets the prefix choose the base: "010" is 8 and "0x1f" is 31, while "09" fails because
  // 9 is not an octal digit.
  auto [index, err] = base::ParseInt(part, 0, 64);
  if (err) return std::nullopt;
  return index;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "invalid";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kObject:
      return "ptr";
  }
  return "invalid";
}

ConfigValue Found(Value value) { return {std::move(value), true}; }

// For the record's own readers. A path through a number or bool cannot come from a schema
// the configuration matches; it reads as not found, and the log keeps the fault.
void LogLookupError(std::string_view path, const base::Error& err) {
  if (err) base::Log().Printf("[ERR] core: config path {}: {}", path, err);
}

ConfigValue LookupLogged(const Map& root, std::string_view path) {
  base::Error err;
  ConfigValue found = LookupPath(root, path, &err);
  LogLookupError(path, err);
  return found;
}

}  // namespace

ConfigValue LookupPath(const Map& root, std::string_view path, base::Error* err) {
  if (path.empty()) return Found(Value(root));
  const std::vector<std::string_view> parts = SplitKey(path);

  // `current` is null while the walk stands at the root map; `parent` is the map that
  // `current` was taken from (null when it came out of a list or a count).
  const Value* current = nullptr;
  const Map* parent = nullptr;
  Value count;  // holds a list's length once "#" has been read

  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // A null in the middle of a path ends the walk as not found. A null at the last part never
    // gets here and is returned as found.
    if (current && current->IsNull()) return {};

    const Map* map = current ? current->GetMap() : &root;
    if (map) {
      // An exact match on the single part wins over a dotted key: with both "b" and "b.c" in the
      // map, the walk goes into "b".
      auto it = map->find(part);
      if (it != map->end()) {
        parent = map;
        current = &it->second;
        continue;
      }
      // A map key holding "." was split apart above: try the rest of the path as one key.
      if (i == 0 || i == parts.size() - 1) return {};
      // For {"a": {"b.c": "x"}} and the path "a.b.c", "b" is missing at i = 1, so the key "b.c" is
      // tried and gives "x". The joined key uses up the whole path, so nothing can be read below
      // it.
      auto joined = map->find(JoinFrom(parts, i));
      if (joined == map->end()) return {};
      return Found(joined->second);
    }

    // `current` is not null from here on, because a null `current` means the root map, which was
    // handled above.
    if (const List* list = current->GetList()) {
      if (part == "#") {
        // Only the elements themselves are compared with the marker; one nested inside an element
        // leaves the length known.
        for (const Value& element : *list) {
          const std::string* text = element.GetString();
          if (text && *text == UnknownValue) return Found(Value(UnknownValue));
        }
        // `count` is declared outside the loop because `current` goes on pointing at it in later
        // rounds. Any part after "#" then meets an integer and ends in the "Unknown kind" error.
        count = Value(static_cast<int64_t>(list->size()));
        current = &count;
        parent = nullptr;
        continue;
      }
      std::optional<int64_t> index = ParseIndex(part);
      // The negative test must come before the cast, which would turn -1 into a huge unsigned
      // number.
      if (!index || *index < 0 || static_cast<uint64_t>(*index) >= list->size()) return {};
      current = &(*list)[static_cast<size_t>(*index)];
      parent = nullptr;
      continue;
    }

    if (current->IsString()) {
      // The walk went one part too deep into a map whose keys hold ".".
      if (!parent) return {};
      // For {"t": "v", "t.u": "w"} and the path "t.u", the walk has stopped on the text "v" at i =
      // 1. Joining from i - 1 gives "t.u", which is looked up in the map that held "t".
      auto joined = parent->find(JoinFrom(parts, i - 1));
      if (joined == parent->end()) return {};
      return Found(joined->second);
    }

    if (err) *err = base::Errorf("Unknown kind: {}", KindName(current->kind()));
    return {};
  }
  // SplitKey returns at least one part and every round that continues sets `current`, so it is not
  // null here.
  return Found(*current);
}

bool ContainsUnknown(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      // The whole text has to equal the marker; a longer string that contains it counts as known.
      return value.AsString() == UnknownValue;
    case Value::Kind::kList:
      return std::any_of(value.AsList().begin(), value.AsList().end(), ContainsUnknown);
    case Value::Kind::kMap:
      for (const auto& [key, element] : value.AsMap()) {
        if (key == UnknownValue || ContainsUnknown(element)) return true;
      }
      return false;
    default:
      return false;
  }
}

ConfigValue ResourceConfig::Get(std::string_view path) const {
  base::Error err;
  ConfigValue found = Get(path, &err);
  LogLookupError(path, err);
  return found;
}

ConfigValue ResourceConfig::Get(std::string_view path, base::Error* err) const {
  // Two walks: the first over Config picks the map, the second fetches the value. If the first
  // fails, the path is not computed, so the second repeats it over Config and reports the same
  // error.
  return LookupPath(IsComputed(path, err) ? Raw : Config, path, err);
}

ConfigValue ResourceConfig::GetRaw(std::string_view path) const {
  return LookupLogged(Raw, path);
}

bool ResourceConfig::IsComputed(std::string_view path) const {
  base::Error err;
  const bool computed = IsComputed(path, &err);
  LogLookupError(path, err);
  return computed;
}

bool ResourceConfig::IsComputed(std::string_view path, base::Error* err) const {
  ConfigValue found = LookupPath(Config, path, err);
  return found.found && !found.value.IsNull() && ContainsUnknown(found.value);
}

bool ResourceConfig::IsSet(std::string_view path) const {
  // Get alone is not enough: for a computed value it reads Raw, which may have nothing at that
  // path. A value that is present but null counts as set.
  return IsComputed(path) || Get(path).found;
}

std::vector<base::Error> ResourceConfig::CheckSet(const std::vector<std::string>& paths) const {
  std::vector<base::Error> errors;
  for (const std::string& path : paths) {
    if (!IsSet(path)) errors.push_back(base::Errorf("{} must be set", path));
  }
  return errors;
}

bool ResourceConfig::Equal(const ResourceConfigPtr& other) {
  if (!other) return false;
  // Sorting makes the order of the keys irrelevant, but repeats still count: {"a", "a"} differs
  // from {"a"}. `raw_` takes no part in the comparison.
  std::sort(ComputedKeys.begin(), ComputedKeys.end());
  std::sort(other->ComputedKeys.begin(), other->ComputedKeys.end());
  return ComputedKeys == other->ComputedKeys && Raw == other->Raw && Config == other->Config;
}

ResourceConfigPtr ResourceConfig::DeepCopy() const {
  auto copy = std::make_shared<ResourceConfig>();
  copy->ComputedKeys = ComputedKeys;
  copy->Raw = DeepCopyMap(Raw);
  copy->Config = DeepCopyMap(Config);
  // The maps are copied by value, but `raw_` is a pointer and needs its own Clone to keep the two
  // records apart.
  copy->raw_ = raw_ ? raw_->Clone() : nullptr;
  return copy;
}

std::string ResourceConfig::GoString() const {
  return fmt::format("*core.ResourceConfig{{ComputedKeys:{}, Raw:{}, Config:{}}}",
                     core::GoString(ComputedKeys), core::GoString(Value(Raw)),
                     core::GoString(Value(Config)));
}

bool IsSet(const ResourceConfigPtr& config, std::string_view path) {
  return config && config->IsSet(path);
}

bool Equal(const ResourceConfigPtr& a, const ResourceConfigPtr& b) {
  // If either side is absent, the two are equal only when both are. This also keeps the member
  // call below off a null pointer.
  if (!a || !b) return !a && !b;
  return a->Equal(b);
}

ResourceConfigPtr DeepCopy(const ResourceConfigPtr& config) {
  return config ? config->DeepCopy() : nullptr;
}

}  // namespace core

