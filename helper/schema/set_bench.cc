// Sets of objects at scale: reading a set from stored state and writing it back through
// State(), per member, at 100, 1,000 and 10,000 members (the cost per member should stay
// flat); and what serialising a member costs on top of hashing its bytes.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "helper/hashcode/hashcode.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/serialize.h"
#include "helper/schema/set.h"
#include "helper/schema/test_fixtures.h"

namespace {

using schema::testing::PortResource;

core::Map Port(int i) {
  return core::Map{{"from", int64_t{i}},
                   {"to", int64_t{i + 1}},
                   {"protocol", i % 2 ? "tcp" : "udp"},
                   {"cidrs", core::List{"10.0.0.0/8", "192.168." + std::to_string(i % 256) + ".0/24"}}};
}

const std::shared_ptr<const schema::schemaMap>& Schemas() {
  static const auto* m = new std::shared_ptr<const schema::schemaMap>(
      std::make_shared<const schema::schemaMap>(schema::testing::EveryType()));
  return *m;
}

// A stored state holding n port objects in the set "ports".
std::shared_ptr<core::InstanceState> StoredState(int n) {
  schema::ResourceData d(Schemas(), nullptr, nullptr, nullptr);
  core::List ports;
  for (int i = 0; i < n; i++) ports.push_back(Port(i));
  d.SetId("bench");
  if (d.Set("ports", ports)) abort();
  return d.State();
}

void BM_SetOfObjectsReadAndState(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  auto stored = StoredState(n);
  for (auto _ : st) {
    schema::ResourceData d(Schemas(), stored, nullptr, nullptr);
    auto set = schema::AsSet(d.Get("ports"));
    if (!set || set->Len() != n) abort();
    auto out = d.State();
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_SetOfObjectsReadAndState)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Serialise and hash members as the set's hash function does.
void BM_SerializeAndHash(benchmark::State& st) {
  auto hash = schema::HashResource(PortResource());
  std::vector<core::Value> members;
  size_t bytes = 0;
  for (int i = 0; i < 1000; i++) {
    members.emplace_back(Port(i));
    std::string buf;
    schema::SerializeResourceForHash(buf, members.back(), *PortResource());
    bytes += buf.size();
  }
  for (auto _ : st)
    for (const auto& m : members) benchmark::DoNotOptimize(hash(m));
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(members.size()));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeAndHash);

// CRC-32 alone over the same serialised bytes.
void BM_Crc32Alone(benchmark::State& st) {
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (int i = 0; i < 1000; i++) {
    std::string buf;
    schema::SerializeResourceForHash(buf, Port(i), *PortResource());
    bytes += buf.size();
    texts.push_back(std::move(buf));
  }
  for (auto _ : st)
    for (const auto& t : texts) benchmark::DoNotOptimize(hashcode::String(t));
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(texts.size()));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Crc32Alone);

}  // namespace

BENCHMARK_MAIN();
