#pragma once
// ResourceTimeout: per-operation timeouts. A resource definition's record gives the defaults
// and which operations accept a timeout from configuration (the "timeouts" entry); the values
// travel from plan to apply in the diff's metadata and from apply on in the state's, under
// kTimeoutKey, as nanosecond counts. The framework never enforces them: they are offered to
// the provider's functions through ResourceData::Timeout.
//
// A record is made per operation and never shared.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"

namespace core {
class InstanceDiff;
class InstanceState;
class ResourceConfig;
}  // namespace core

namespace schema {

struct Resource;

using Duration = std::chrono::nanoseconds;

// The metadata key of the timeouts in diffs and states.
inline constexpr std::string_view kTimeoutKey = "e2bfb730-ecaa-11e6-8f88-34363bc7c4c0";
// The configuration key.
inline constexpr std::string_view kTimeoutsConfigKey = "timeouts";
// The answer of ResourceData::Timeout when nothing is set.
inline constexpr Duration kDefaultOperationTimeout = std::chrono::minutes(20);

struct ResourceTimeout {
  std::optional<Duration> Create{};
  std::optional<Duration> Read{};
  std::optional<Duration> Update{};
  std::optional<Duration> Delete{};
  std::optional<Duration> Default{};

  // Fills the record from the resource's defaults and the configuration's "timeouts".
  base::Error ConfigDecode(const Resource& r, const core::ResourceConfig& c);
  // Write the metadata entry (nothing when no field is set).
  base::Error DiffEncode(core::InstanceDiff& d) const;
  base::Error StateEncode(core::InstanceState& s) const;
  // Fill the record from the metadata entry, when there is one.
  base::Error DiffDecode(const core::InstanceDiff& d);
  base::Error StateDecode(const core::InstanceState& s);

  // The metadata map, and the reading of one back.
  core::Map metaEncode() const;
  void metaDecode(const core::Value& entry);
};

// A duration from a metadata value: an integer count of nanoseconds, a float truncated to
// one; anything else logs a warning and gives zero.
Duration DefaultTimeout(const core::Value& v);

// "Timeout Key (%s) is not supported".
base::Error unsupportedTimeoutKeyError(std::string_view key);

}  // namespace schema
