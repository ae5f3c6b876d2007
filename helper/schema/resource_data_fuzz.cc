// Fuzz target: typed reads and State() over an arbitrary flat attribute map, for a schema
// that uses every value type. Input: lines "key=value" (the first "=" splits).
//
// Beyond "no crash, no unbounded work" it checks that State() settles: the state built
// from a state built once is rebuilt unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/schema/resource_data.h"
#include "helper/schema/test_fixtures.h"

namespace {

using schema::FlatMap;

FlatMap Parse(std::string_view in) {
  FlatMap m;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return m;
}

const std::shared_ptr<const schema::schemaMap>& Schemas() {
  static const auto* m = new std::shared_ptr<const schema::schemaMap>(
      std::make_shared<const schema::schemaMap>(schema::testing::EveryType()));
  return *m;
}

// Reads everything and builds the state; null when the input has no usable state.
std::shared_ptr<core::InstanceState> Round(FlatMap attrs, bool* readFailed) {
  schema::ResourceData d(Schemas(), schema::testing::StateWith(std::move(attrs)), nullptr, nullptr);
  for (const auto& [k, s] : *Schemas()) {
    (void)s;
    d.GetOk(k);
    d.HasChange(k);
  }
  d.Get("ports.#");
  d.Get("rules.0.ports");
  d.Get("limits.cpu");
  auto state = d.State();
  *readFailed = !d.ReadError().ok();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  FlatMap attrs = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  bool failed = false;
  auto s1 = Round(std::move(attrs), &failed);
  if (!s1 || failed) return 0;
  auto s2 = Round(s1->Attributes, &failed);
  if (!s2 || failed) abort();  // a state we built must read back
  auto s3 = Round(s2->Attributes, &failed);
  if (!s3 || failed || s3->Attributes != s2->Attributes) abort();
  return 0;
}
