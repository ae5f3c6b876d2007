// Cost of planning and validating a resource whose set of objects has n members, against a
// stored state holding the same set with one member changed. The per-member cost should not
// grow with n: report the "per_member" counter at 100, 1,000 and 10,000.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/schema.h"
#include "helper/schema/test_provider.h"

namespace schema {
namespace {

// The computed id in each rule is never configured, so a plan made from no state leaves it
// unknown; Fixture has to clear it from the stored state.
std::shared_ptr<Resource> RulesResource() {
  auto rule = std::make_shared<Resource>();
  rule->Schema = schemaMap{
      {"from", {.Type = TypeInt, .Required = true}},
      {"to", {.Type = TypeInt, .Required = true}},
      {"protocol", {.Type = TypeString, .Optional = true, .Default = core::Value("tcp")}},
      {"id", {.Type = TypeString, .Computed = true}},
  };
  auto r = std::make_shared<Resource>();
  r->Schema = schemaMap{
      {"name", {.Type = TypeString, .Required = true}},
      {"rules", {.Type = TypeSet, .Optional = true, .Elem = std::shared_ptr<const Resource>(rule)}},
  };
  return r;
}

// The member at index changed gets a different "to": with changed = 50 it is 57 instead of 51. An
// index of -1 matches no member and gives the unchanged set. Distinct "from" values keep all n
// members distinct.
std::shared_ptr<core::ResourceConfig> RulesConfig(int n, int changed) {
  core::List rules;
  rules.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    core::Map rule;
    rule["from"] = core::Value(int64_t{i});
    rule["to"] = core::Value(int64_t{i == changed ? i + 7 : i + 1});
    rule["protocol"] = core::Value("udp");
    rules.emplace_back(std::move(rule));
  }
  core::Map m;
  m["name"] = core::Value("bench");
  m["rules"] = core::Value(std::move(rules));
  return ConfigOf(std::move(m));
}

struct Fixture {
  std::shared_ptr<Resource> resource = RulesResource();
  std::shared_ptr<core::ResourceConfig> config;
  std::shared_ptr<core::InstanceState> state;

  explicit Fixture(int n) {
    // The stored state is what applying the unchanged configuration gives.
    auto [d, err] = resource->Diff(nullptr, RulesConfig(n, -1));
    if (err || !d) std::abort();
    state = core::MergeDiff(nullptr, d);
    // With an empty ID, diffString would plan unchanged empty computed values again, as for an
    // instance still to be created.
    state->ID = "bench";
    // Computed ids are dropped rather than stored as the unknown marker text. erase returns the
    // next iterator, so the loop steps forward only once either way.
    for (auto it = state->Attributes.begin(); it != state->Attributes.end();) {
      it = it->second == core::UnknownValue ? state->Attributes.erase(it) : std::next(it);
    }
    config = RulesConfig(n, n / 2);
  }
};

void PerMember(benchmark::State& st, int n) {
  st.counters["members"] = n;
  // The rate is n times the iterations over the elapsed time, and inverting it gives seconds per
  // member: 2 ms per iteration at n = 1000 reports 2 microseconds.
  st.counters["per_member"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Diff(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  // Built before the loop, so the setup plan and merge are not timed.
  Fixture f(n);
  for (auto _ : st) {
    auto [d, err] = f.resource->Diff(f.state, f.config);
    // One member always differs, so a null diff is a failure here too, not a valid "no change".
    if (err || !d) st.SkipWithError("no diff");
    benchmark::DoNotOptimize(d);
  }
  PerMember(st, n);
}
BENCHMARK(BM_Diff)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  Fixture f(n);
  for (auto _ : st) {
    // Takes the configuration alone; the stored state plays no part in this measurement.
    ValidateResult r = f.resource->Validate(*f.config);
    if (!r.errors.empty()) st.SkipWithError(r.errors[0].Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  PerMember(st, n);
}
BENCHMARK(BM_Validate)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace schema

BENCHMARK_MAIN();
