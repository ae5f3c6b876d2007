/*
 * Times reading, writing and deep-copying one set of port objects, with 100 and 10000 members.
 * Stored() builds the flat state before the timed loops, and each rate is given per port.
 */
#include <benchmark/benchmark.h>
#include "helper/schema/resource_data.h"
#include "helper/schema/field_reader_map.h"
#include "helper/schema/set.h"
#include "helper/schema/test_fixtures.h"
namespace {
// Each i gives a different "from", so the set keeps all n ports instead of collapsing them.
core::Map Port(int i) {
  return core::Map{{"from", int64_t{i}}, {"to", int64_t{i + 1}}, {"protocol", i % 2 ? "tcp" : "udp"},
                   {"cidrs", core::List{"10.0.0.0/8", "192.168." + std::to_string(i % 256) + ".0/24"}}};
}
auto S() { static auto m = std::make_shared<const schema::schemaMap>(schema::testing::EveryType()); return m; }
std::shared_ptr<core::InstanceState> Stored(int n) {
  schema::ResourceData d(S(), nullptr, nullptr, nullptr);
  core::List ports; for (int i = 0; i < n; i++) ports.push_back(Port(i));
  d.SetId("b"); if (d.Set("ports", ports)) abort(); return d.State();
}
void BM_Read(benchmark::State& st) {
  int n = st.range(0); auto s = Stored(n);
  for (auto _ : st) {
    // Shares ownership of the state while pointing at its attributes. The reader is built inside
    // the loop, so its construction is timed too.
    schema::MapFieldReader r(std::make_shared<schema::BasicMapReader>(std::shared_ptr<const schema::FlatMap>(s, &s->Attributes), true), S());
    auto v = r.ReadField({"ports"});
    benchmark::DoNotOptimize(v);
  }
  st.SetItemsProcessed(st.iterations() * n);
}
void BM_Write(benchmark::State& st) {
  int n = st.range(0); auto s = Stored(n);
  schema::MapFieldReader r(std::make_shared<schema::BasicMapReader>(std::shared_ptr<const schema::FlatMap>(s, &s->Attributes), true), S());
  // Read once before the loop, so the writer gets a ready set and the conversion from a list is
  // not timed.
  auto v = r.ReadField({"ports"}).value.Value;
  for (auto _ : st) {
    // A new writer for each round, so every write starts from an empty map.
    schema::MapFieldWriter w(S());
    if (w.WriteField({"ports"}, v)) abort();
    benchmark::DoNotOptimize(w.Map());
  }
  st.SetItemsProcessed(st.iterations() * n);
}
void BM_CopyValue(benchmark::State& st) {
  int n = st.range(0); auto s = Stored(n);
  schema::MapFieldReader r(std::make_shared<schema::BasicMapReader>(std::shared_ptr<const schema::FlatMap>(s, &s->Attributes), true), S());
  auto v = r.ReadField({"ports"}).value.Value;
  for (auto _ : st) { auto c = v.DeepCopy(); benchmark::DoNotOptimize(c); }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_Read)->Arg(100)->Arg(10000);
BENCHMARK(BM_Write)->Arg(100)->Arg(10000);
BENCHMARK(BM_CopyValue)->Arg(100)->Arg(10000);
}
BENCHMARK_MAIN();
