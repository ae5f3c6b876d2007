#pragma once
// ResourceConfig: the configuration of one resource, data source or provider block as the
// host sends it, both as written (Raw) and as evaluated (Config), where a value that is not
// known before apply is UnknownValue or contains it. Read by dotted paths ("a.b", "l.#",
// "l.0.name").
//
// The record has no lock: it belongs to the one operation that received it. Lookups only
// read it; Equal sorts ComputedKeys of both records and so must not run beside readers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/value.h"

namespace core {

class ResourceConfig;
using ResourceConfigPtr = std::shared_ptr<ResourceConfig>;

// A value found (or not) at a path.
struct ConfigValue {
  Value value;
  bool found = false;
};

class ResourceConfig {
 public:
  std::vector<std::string> ComputedKeys;  // keys not yet known, as the host lists them
  Map Raw;                                // as written
  Map Config;                             // as evaluated

  // The value at `path` in Config, or in Raw when the Config value there is computed (so a
  // not-yet-known value comes back in its written form).
  ConfigValue Get(std::string_view path) const;
  // The value at `path` in Raw.
  ConfigValue GetRaw(std::string_view path) const;
  // The Config value at `path` is found, not null, and holds UnknownValue anywhere within it
  // (itself, a list element, a map key or a map value, at any depth).
  bool IsComputed(std::string_view path) const;
  // IsComputed(path), or Get(path) finds a value.
  bool IsSet(std::string_view path) const;

  // Get and IsComputed for callers that walk a configuration which need not match its
  // schema (validation): a path through a number or bool is not found, its "Unknown kind"
  // error goes to *err instead of the log.
  ConfigValue Get(std::string_view path, base::Error* err) const;
  bool IsComputed(std::string_view path, base::Error* err) const;
  // One "<path> must be set" error per path that is not set, in the order given.
  std::vector<base::Error> CheckSet(const std::vector<std::string>& paths) const;

  // Sorts ComputedKeys of both records in place (byte order), then compares ComputedKeys,
  // Raw and Config deeply. An absent other gives false.
  bool Equal(const ResourceConfigPtr& other);

  // An independent copy, values of any type copied all the way down.
  ResourceConfigPtr DeepCopy() const;

  // A source-like literal for messages.
  std::string GoString() const;

 private:
  // The host's own configuration object; never carried across the boundary, so always
  // absent in this program. Copied with its own Clone.
  ObjectPtr raw_;
};

// Path lookup over a map of values, as Get and GetRaw do it: "." separates parts; a map
// key that itself holds "." is found through the retry of the joined remaining parts; list
// indexes take a base prefix ("0x1f" hexadecimal, "010" octal); "#" gives a list's length,
// or UnknownValue when an element is that marker. A path through a number or bool with
// parts left is not found, and `err` (when given) receives "Unknown kind: <kind>".
ConfigValue LookupPath(const Map& root, std::string_view path, base::Error* err = nullptr);

// True when UnknownValue occurs anywhere within `value`.
bool ContainsUnknown(const Value& value);

// Absent-aware forms.
bool IsSet(const ResourceConfigPtr& config, std::string_view path);  // absent: false
bool Equal(const ResourceConfigPtr& a, const ResourceConfigPtr& b);  // absent: both absent
ResourceConfigPtr DeepCopy(const ResourceConfigPtr& config);         // absent: absent

}  // namespace core
