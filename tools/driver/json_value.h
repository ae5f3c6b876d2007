#pragma once
// Conversions between JSON documents (the driver's configuration and state files) and
// core::Value. JSON integers become 64-bit integers, other numbers floats, objects maps,
// arrays lists. Pure functions, callable from any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/value.h"

namespace driver {

// The JSON document in `text`.
base::Result<nlohmann::json> ParseJson(std::string_view text);

// The value of a JSON document; an integer outside the signed 64-bit range is an error.
base::Result<core::Value> ValueFromJson(const nlohmann::json& json);

// The JSON form of a value; values of kinds owned by higher layers (Objects) have none.
base::Result<nlohmann::json> ValueToJson(const core::Value& value);

}  // namespace driver
