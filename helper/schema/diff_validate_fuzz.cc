// Fuzz target: validation, planning, applying and refreshing of arbitrary configurations over
// arbitrary stored states, for the test provider's resource. The input is JSON:
//   {"config": {...}, "state": {"id": "...", "attributes": {...}, "tainted": false}}
// Texts of the form "${...}" in the configuration stand for values not known yet. Nothing may
// crash or hang; errors are expected.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/test_provider.h"

namespace {

using Json = nlohmann::json;

// The evaluated form: references become the unknown value marker.
core::Value ToValue(const Json& j, bool evaluated) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return core::Value(j.get<bool>());
    case Json::value_t::number_integer:
      return core::Value(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      // The parser gives non-negative integers this type, so 5 arrives here. Numbers above the
      // signed range wrap: 18446744073709551615 becomes -1.
      return core::Value(static_cast<int64_t>(j.get<uint64_t>()));
    case Json::value_t::number_float:
      return core::Value(j.get<double>());
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // Only the opening "${" is tested. The raw form keeps the text itself.
      if (evaluated && s.starts_with("${")) return core::Value(core::UnknownValue);
      return core::Value(s);
    }
    case Json::value_t::array: {
      core::List l;
      for (const auto& e : j) l.push_back(ToValue(e, evaluated));
      return core::Value(std::move(l));
    }
    case Json::value_t::object: {
      core::Map m;
      for (const auto& [k, v] : j.items()) m[k] = ToValue(v, evaluated);
      return core::Value(std::move(m));
    }
    default:
      return core::Value();
  }
}

std::shared_ptr<core::InstanceState> ToState(const Json& j) {
  // Anything but an object counts as no stored instance; inside an object, fields of the wrong
  // type are skipped.
  if (!j.is_object()) return nullptr;
  auto s = std::make_shared<core::InstanceState>();
  if (auto it = j.find("id"); it != j.end() && it->is_string()) s->ID = it->get<std::string>();
  if (auto it = j.find("tainted"); it != j.end() && it->is_boolean()) s->Tainted = it->get<bool>();
  if (auto it = j.find("attributes"); it != j.end() && it->is_object()) {
    // Values that are not texts are stored as their JSON form, so 3 becomes "3" and true becomes
    // "true".
    for (const auto& [k, v] : it->items()) s->Attributes[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (auto it = j.find("meta"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) s->Meta[k] = ToValue(v, false);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by all inputs of the process, so no run may alter it.
  static const auto resource = schema::ThingResource();
  // The last argument turns exceptions off: malformed input comes back as a discarded value.
  const Json in = Json::parse(data, data + size, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return 0;

  auto config = std::make_shared<core::ResourceConfig>();
  if (auto it = in.find("config"); it != in.end() && it->is_object()) {
    // Both forms come from the same node, so they have the same shape and differ just where a
    // reference stands.
    config->Raw = ToValue(*it, false).AsMap();
    config->Config = ToValue(*it, true).AsMap();
  }
  std::shared_ptr<core::InstanceState> state;
  if (auto it = in.find("state"); it != in.end()) state = ToState(*it);

  // The result is not looked at, so planning also meets configurations that fail validation.
  resource->Validate(*config);
  auto [diff, err] = resource->Diff(state, config);
  if (err || !diff) return 0;

  auto planned = core::MergeDiff(state, diff);
  // Plans once more from the state that the plan leads to; finishing is all that is asked.
  resource->Diff(planned, config);

  // A new one for each input keeps runs independent, so that a failing input can be replayed
  // alone.
  auto cloud = std::make_shared<schema::FakeCloud>();
  auto [applied, aerr] = resource->Apply(state, diff, std::any(cloud));
  // Depends on the returned state and not on the error, so a state returned beside an error is
  // refreshed too.
  if (applied) resource->Refresh(applied, std::any(cloud));
  return 0;
}
