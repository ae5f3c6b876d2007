// Throughput, latency and memory of the multiplexer against raw loopback TCP, measured in the
// same run. After the benchmarks the program prints the table of figures and ratios.
// "--load N" runs them beside N busy processes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "bench/support/busy_processes.h"
#include "bench/support/heap_count.h"
#include "bench/support/loopback.h"
#include "skein/config.h"

namespace {

using namespace bench;

constexpr size_t kBulkBytes = size_t{256} << 20;
constexpr size_t kChunk = size_t{256} << 10;
constexpr int kParallelStreams = 64;

void Transfer(base::Conn& from, base::Conn& to, size_t total) {
  std::thread reader([&] { ReadAll(to, total, kChunk); });
  WriteAll(from, total, kChunk);
  reader.join();
}

void BM_RawTcpBulk(benchmark::State& state) {
  auto p = MakeTcpPair();
  for (auto _ : state) Transfer(*p.dialed, *p.accepted, kBulkBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_RawTcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SkeinBulk(benchmark::State& state) {
  auto p = MakeSkeinPair(static_cast<uint32_t>(state.range(0)));
  auto s = OpenPair(p);
  for (auto _ : state) Transfer(*s.out, *s.in, kBulkBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
// The default window, and a larger one for comparison.
BENCHMARK(BM_SkeinBulk)->Arg(skein::kInitialStreamWindow)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SkeinParallel(benchmark::State& state) {
  auto p = MakeSkeinPair();
  std::vector<StreamPair> streams;
  for (int i = 0; i < kParallelStreams; i++) streams.push_back(OpenPair(p));
  const size_t each = kBulkBytes / kParallelStreams;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& s : streams) {
      threads.emplace_back([&s] { Transfer(*s.out, *s.in, each); });
    }
    for (auto& t : threads) t.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_SkeinParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One side sends kPingBytes bytes, the other answers with as many; one iteration is one round
// trip.
void PingPong(benchmark::State& state, base::Conn& near, base::Conn& far) {
  std::thread echo([&] { Echo(far); });
  for (auto _ : state) Ping(near);
  near.Close();
  far.Close();
  echo.join();
}

void BM_RawTcpPingPong(benchmark::State& state) {
  auto p = MakeTcpPair();
  PingPong(state, *p.dialed, *p.accepted);
}
BENCHMARK(BM_RawTcpPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_SkeinPingPong(benchmark::State& state) {
  auto p = MakeSkeinPair();
  auto s = OpenPair(p);
  PingPong(state, *s.out, *s.in);
}
BENCHMARK(BM_SkeinPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// Heap held per open, idle stream, both sessions together.
void BM_SkeinIdleStreamMemory(benchmark::State& state) {
  constexpr int kStreams = 1000;  // a session takes at most 1,024 streams from its peer
  for (auto _ : state) {
    auto p = MakeSkeinPair();
    std::vector<StreamPair> streams;
    streams.reserve(kStreams);
    // Everything both sessions allocate for the streams counts, their tables' growth included;
    // only this benchmark's own vector of handles is left out.
    int64_t before = HeapInUse();
    for (int i = 0; i < kStreams; i++) streams.push_back(OpenIdlePair(p));
    int64_t after = HeapInUse();
    state.counters["bytes_per_stream"] =
        static_cast<double>(after - before - static_cast<int64_t>(kStreams * sizeof(StreamPair))) /
        kStreams;
  }
}
BENCHMARK(BM_SkeinIdleStreamMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps each run's figures for the table printed at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Single runs, or with --benchmark_repetitions the median of the repetitions.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name = name.substr(0, name.size() - std::string("_median").size());
      }
      Figures f;
      f.seconds_per_iter = r.GetAdjustedRealTime() /
                           benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto bytes = r.counters.find("bytes_per_second");
      if (bytes != r.counters.end()) f.bytes_per_second = bytes->second;
      auto mem = r.counters.find("bytes_per_stream");
      if (mem != r.counters.end()) f.bytes_per_stream = mem->second;
      figures[name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  struct Figures {
    double seconds_per_iter = 0;
    double bytes_per_second = 0;
    double bytes_per_stream = 0;
  };
  std::map<std::string, Figures> figures;
};

}  // namespace

// Takes "--load N" out of the arguments; 0 when absent.
int TakeLoadFlag(int& argc, char** argv) {
  int load = 0;
  int out = 1;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--load" && i + 1 < argc) {
      load = std::atoi(argv[++i]);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return load;
}

int main(int argc, char** argv) {
  int load = TakeLoadFlag(argc, argv);
  benchmark::Initialize(&argc, argv);
  // N busy processes compete for the CPUs while the benchmarks run, so one command gives the
  // figures of a loaded machine.
  bench::BusyProcesses busy(load);
  if (load > 0) std::printf("%zu busy processes running beside the benchmarks\n", busy.size());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& f = reporter.figures;
  auto get = [&](const char* name) { return f.count(name) ? f[name] : TableReporter::Figures{}; };
  auto raw = get("BM_RawTcpBulk/min_time:2.000/real_time");
  auto bulk = get("BM_SkeinBulk/262144/min_time:2.000/real_time");
  auto bulkWide = get("BM_SkeinBulk/1048576/min_time:2.000/real_time");
  auto par = get("BM_SkeinParallel/min_time:2.000/real_time");
  auto rawPing = get("BM_RawTcpPingPong/min_time:2.000/real_time");
  auto ping = get("BM_SkeinPingPong/min_time:2.000/real_time");
  auto mem = get("BM_SkeinIdleStreamMemory/iterations:1");
  const double MiB = 1024.0 * 1024.0;
  auto throughput = [&](const char* figure, const char* target, const TableReporter::Figures& mux) {
    if (raw.bytes_per_second <= 0 || mux.bytes_per_second <= 0) return;
    std::printf("| %s | %s | %.2f of raw (%.0f vs %.0f MiB/s) |\n", figure, target,
                mux.bytes_per_second / raw.bytes_per_second, mux.bytes_per_second / MiB,
                raw.bytes_per_second / MiB);
  };
  std::printf("\n| figure | target | measured |\n| --- | --- | --- |\n");
  throughput("one stream, 256 MiB bulk over loopback TCP, vs raw TCP", ">= 0.6", bulk);
  throughput("(same, MaxStreamWindowSize 1 MiB)", "-", bulkWide);
  throughput("64 streams at once, aggregate, vs raw TCP (one connection)", ">= 0.6", par);
  if (rawPing.seconds_per_iter > 0 && ping.seconds_per_iter > 0) {
    std::printf("| 64-byte request and reply on one stream, vs raw TCP ping-pong | <= 2.0x | "
                "%.2fx (%.1f vs %.1f us) |\n",
                ping.seconds_per_iter / rawPing.seconds_per_iter, ping.seconds_per_iter * 1e6,
                rawPing.seconds_per_iter * 1e6);
  }
  if (mem.bytes_per_stream > 0) {
    std::printf("| memory per idle open stream, both sides together | <= 4096 B | %.0f B |\n",
                mem.bytes_per_stream);
  }
  benchmark::Shutdown();
  return 0;
}
