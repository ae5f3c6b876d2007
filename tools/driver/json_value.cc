#include "tools/driver/json_value.h"

#include <cstdint>
#include <limits>

namespace driver {

base::Result<core::Value> ValueFromJson(const nlohmann::json& json) {
  using Json = nlohmann::json;
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {core::Value(), {}};
    case Json::value_t::boolean:
      return {core::Value(json.get<bool>()), {}};
    case Json::value_t::number_integer:
      return {core::Value(json.get<int64_t>()), {}};
    case Json::value_t::number_unsigned: {
      const uint64_t u = json.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {core::Value(), base::Errorf("the number {} is too large", u)};
      }
      return {core::Value(static_cast<int64_t>(u)), {}};
    }
    case Json::value_t::number_float:
      return {core::Value(json.get<double>()), {}};
    case Json::value_t::string:
      return {core::Value(json.get<std::string>()), {}};
    case Json::value_t::array: {
      core::List list;
      for (const Json& item : json) {
        auto [v, err] = ValueFromJson(item);
        if (err) return {core::Value(), err};
        list.push_back(std::move(v));
      }
      return {core::Value(std::move(list)), {}};
    }
    case Json::value_t::object: {
      core::Map map;
      for (const auto& [key, item] : json.items()) {
        auto [v, err] = ValueFromJson(item);
        if (err) return {core::Value(), err};
        map.emplace(key, std::move(v));
      }
      return {core::Value(std::move(map)), {}};
    }
    case Json::value_t::binary:
      break;
  }
  return {core::Value(), base::Error::New("binary values are not supported")};
}

base::Result<nlohmann::json> ValueToJson(const core::Value& value) {
  using Kind = core::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return {nullptr, {}};
    case Kind::kBool:
      return {value.AsBool(), {}};
    case Kind::kInt:
      return {value.AsInt(), {}};
    case Kind::kFloat:
      return {value.AsFloat(), {}};
    case Kind::kString:
      return {value.AsString(), {}};
    case Kind::kList: {
      nlohmann::json out = nlohmann::json::array();
      for (const core::Value& item : value.AsList()) {
        auto [j, err] = ValueToJson(item);
        if (err) return {nullptr, err};
        out.push_back(std::move(j));
      }
      return {std::move(out), {}};
    }
    case Kind::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : value.AsMap()) {
        auto [j, err] = ValueToJson(item);
        if (err) return {nullptr, err};
        out[key] = std::move(j);
      }
      return {std::move(out), {}};
    }
    case Kind::kObject:
      break;
  }
  return {nullptr, base::Error::New("a structured value that has no JSON form")};
}

}  // namespace driver
