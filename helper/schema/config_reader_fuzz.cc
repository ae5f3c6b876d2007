// Fuzz target: the configuration reader over arbitrary configuration values. Input: a JSON
// object, taken as the evaluated configuration; the written form is the same with every
// unknown-value marker replaced by an expression text, as the host sends them.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/instance.h"
#include "core/resource_config.h"
#include "helper/schema/field_reader_config.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/set.h"
#include "helper/schema/test_fixtures.h"

namespace {

constexpr int kMaxDepth = 32;

// The JSON as a value; "?" texts stand for the unknown-value marker in the evaluated form.
core::Value ToValue(const nlohmann::json& j, bool evaluated, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return static_cast<int64_t>(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      if (s == "?") return evaluated ? core::Value(core::UnknownValue) : core::Value("${var.x}");
      return s;
    }
    case nlohmann::json::value_t::array: {
      core::List l;
      for (const auto& e : j) l.push_back(ToValue(e, evaluated, depth + 1));
      return l;
    }
    case nlohmann::json::value_t::object: {
      core::Map m;
      for (const auto& [k, v] : j.items()) m[k] = ToValue(v, evaluated, depth + 1);
      return m;
    }
    default: return nullptr;
  }
}

const std::shared_ptr<const schema::schemaMap>& Schemas() {
  static const auto* m = new std::shared_ptr<const schema::schemaMap>(
      std::make_shared<const schema::schemaMap>(schema::testing::EveryType()));
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  auto c = std::make_shared<core::ResourceConfig>();
  c->Config = ToValue(j, true, 0).AsMap();
  c->Raw = ToValue(j, false, 0).AsMap();

  schema::ConfigFieldReader r(c, Schemas());
  for (const auto& [k, s] : *Schemas()) {
    (void)s;
    auto [res, err] = r.ReadField({k});
    if (err) continue;
    // Members of sets are read again by their codes, as the diff does.
    if (auto set = schema::AsSet(res.Value)) {
      for (const auto& code : set->listCode()) {
        (void)r.ReadField({k, code});
        (void)r.ReadField({k, code, "from"});
      }
    }
    (void)r.ReadField({k, "#"});
    (void)r.ReadField({k, "0"});
  }
  (void)r.ReadField({"rules", "0", "ports"});

  schema::ResourceData d(Schemas(), nullptr, c, nullptr);
  for (const auto& [k, s] : *Schemas()) {
    (void)s;
    (void)d.diffChange(k);
  }
  d.SetId("fuzz");
  (void)d.State();
  return 0;
}
