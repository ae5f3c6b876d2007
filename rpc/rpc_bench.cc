// Record round trips and one small call. The *_Nlohmann figures do the same round trips
// through nlohmann-json's CBOR (record -> document -> bytes and back), to keep the choice of
// the hand-written codec measured.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/net.h"
#include "rpc/client.h"
#include "rpc/records.h"
#include "rpc/server.h"

namespace {

using nlohmann::json;

// Times encoding and decoding of two thousand-entry records, and a minimal call between a client
// and a server thread. BigState and BigDiff build the records before the timed loops, and each
// feeds both the rpc codec and its nlohmann counterpart, so the paired figures work on equal data.
// On the nlohmann side ToJson and FromJson convert the state's Meta values, while the other fields
// are copied by hand. SmallCall shares nothing with the rest and measures the whole path through
// client, socket and server.
core::InstanceState BigState() {
  core::InstanceState s;
  s.ID = "5a1f0c3e-9d2b-4c4e-8f1a-2b3c4d5e6f70";
  for (int i = 0; i < 1000; ++i) {
    s.Attributes["tags." + std::to_string(i)] = "value-" + std::to_string(i * 7919);
  }
  // Meta mixes a plain string with a nested map, so the recursive branches of ToJson and FromJson
  // run too. The number does not fit 32 bits, hence the explicit int64_t.
  s.Meta = {{"schema_version", "1"},
            {"e2bfb730-ecaa-11e6-8f88-34363bc7c4c0", core::Map{{"create", int64_t{600000000000}}}}};
  return s;
}

core::InstanceDiff BigDiff() {
  core::InstanceDiff d;
  for (int i = 0; i < 1000; ++i) {
    auto a = std::make_shared<core::ResourceAttrDiff>();
    a->Old = "old-" + std::to_string(i);
    a->New = "new-" + std::to_string(i);
    // Flags are spread unevenly: 100 entries get RequiresNew, 59 get NewComputed, and the 6
    // multiples of 170 get both.
    a->RequiresNew = i % 10 == 0;
    a->NewComputed = i % 17 == 0;
    d.Attributes["logs." + std::to_string(i) + ".name"] = std::move(a);
  }
  return d;
}

void StateRoundTrip(benchmark::State& bench) {
  const core::InstanceState s = BigState();
  size_t bytes = 0;
  for (auto _ : bench) {
    auto [enc, err] = rpc::Encode(s);
    // A fresh record each time keeps entries of the previous decode out; building and destroying
    // it counts in the measured time.
    core::InstanceState back;
    base::Error derr = rpc::Decode(enc, back);
    if (err || derr) bench.SkipWithError("round trip failed");
    bytes = enc.size();
    benchmark::DoNotOptimize(back);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(StateRoundTrip);

void DiffRoundTrip(benchmark::State& bench) {
  const core::InstanceDiff d = BigDiff();
  size_t bytes = 0;
  for (auto _ : bench) {
    auto [enc, err] = rpc::Encode(d);
    core::InstanceDiff back;
    base::Error derr = rpc::Decode(enc, back);
    if (err || derr) bench.SkipWithError("round trip failed");
    bytes = enc.size();
    benchmark::DoNotOptimize(back);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(DiffRoundTrip);

// ---- The same round trips through nlohmann-json ----

json ToJson(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kBool:
      return v.AsBool();
    case core::Value::Kind::kInt:
      return v.AsInt();
    case core::Value::Kind::kFloat:
      return v.AsFloat();
    case core::Value::Kind::kString:
      return v.AsString();
    case core::Value::Kind::kList: {
      // Starting from an explicit array matters for an empty list: a default json is null and
      // would come back as an empty Value instead of a list. The map case below does the same with
      // object().
      json a = json::array();
      for (const auto& x : v.AsList()) a.push_back(ToJson(x));
      return a;
    }
    case core::Value::Kind::kMap: {
      json o = json::object();
      for (const auto& [k, x] : v.AsMap()) o[k] = ToJson(x);
      return o;
    }
    default:
      return nullptr;
  }
}

core::Value FromJson(const json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_float()) return j.get<double>();
  // Non-negative integers come back from CBOR as unsigned; is_number_integer() accepts those as
  // well as signed ones.
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    core::List l;
    for (const auto& x : j) l.push_back(FromJson(x));
    return l;
  }
  if (j.is_object()) {
    core::Map m;
    for (const auto& [k, x] : j.items()) m.emplace(k, FromJson(x));
    return m;
  }
  return core::Value();
}

void StateRoundTrip_Nlohmann(benchmark::State& bench) {
  const core::InstanceState s = BigState();
  for (auto _ : bench) {
    // The document is rebuilt in every iteration so that the conversion from the record is timed
    // along with the CBOR work.
    json j = json::object();
    j["ID"] = s.ID;
    j["Attributes"] = s.Attributes;
    json meta = json::object();
    for (const auto& [k, v] : s.Meta) meta[k] = ToJson(v);
    j["Meta"] = std::move(meta);
    std::vector<uint8_t> enc = json::to_cbor(j);

    json in = json::from_cbor(enc);
    core::InstanceState back;
    back.ID = in["ID"].get<std::string>();
    for (const auto& [k, v] : in["Attributes"].items()) back.Attributes.emplace(k, v.get<std::string>());
    for (const auto& [k, v] : in["Meta"].items()) back.Meta.emplace(k, FromJson(v));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(StateRoundTrip_Nlohmann);

void DiffRoundTrip_Nlohmann(benchmark::State& bench) {
  const core::InstanceDiff d = BigDiff();
  for (auto _ : bench) {
    json attrs = json::object();
    for (const auto& [k, a] : d.Attributes) {
      json e = json::object();
      // Empty strings and false flags are left out: entry 1 writes just Old and New, entry 0
      // writes all four keys. The reader below therefore looks each key up with find and keeps the
      // default when it is absent.
      if (!a->Old.empty()) e["Old"] = a->Old;
      if (!a->New.empty()) e["New"] = a->New;
      if (a->NewComputed) e["NewComputed"] = true;
      if (a->RequiresNew) e["RequiresNew"] = true;
      attrs[k] = std::move(e);
    }
    json j = json::object();
    j["Attributes"] = std::move(attrs);
    std::vector<uint8_t> enc = json::to_cbor(j);

    json in = json::from_cbor(enc);
    core::InstanceDiff back;
    for (const auto& [k, e] : in["Attributes"].items()) {
      auto a = std::make_shared<core::ResourceAttrDiff>();
      if (auto it = e.find("Old"); it != e.end()) a->Old = it->get<std::string>();
      if (auto it = e.find("New"); it != e.end()) a->New = it->get<std::string>();
      if (auto it = e.find("NewComputed"); it != e.end()) a->NewComputed = it->get<bool>();
      if (auto it = e.find("RequiresNew"); it != e.end()) a->RequiresNew = it->get<bool>();
      back.Attributes.emplace(k, std::move(a));
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(DiffRoundTrip_Nlohmann);

// ---- One small call over a socket pair ----

void SmallCall(benchmark::State& bench) {
  rpc::Server server;
  rpc::Service svc;
  // The handler does next to nothing (for "provider" it answers 8), so the time is that of the
  // call machinery.
  svc.Method("Dispense", [](std::string& name, uint32_t& id) {
    id = static_cast<uint32_t>(name.size());
    return base::Error();
  });
  server.Register("Dispenser", std::move(svc));
  auto pair = base::SocketPair();
  std::thread serve([&] { server.ServeConn(pair.a); });
  {
    // The inner block destroys the client before serve.join(): ServeConn returns only once its
    // stream ends, so joining with the client still alive could wait forever.
    rpc::Client client(pair.b);
    const std::string arg = "provider";
    for (auto _ : bench) {
      uint32_t id = 0;
      if (client.Call("Dispenser.Dispense", arg, id)) bench.SkipWithError("call failed");
      benchmark::DoNotOptimize(id);
    }
  }
  serve.join();
}
// Much of a call is spent waiting for the server's threads, which this thread's CPU time would
// miss; wall time covers it.
BENCHMARK(SmallCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
