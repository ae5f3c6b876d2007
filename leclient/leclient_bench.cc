// Log reads against the HTTPS emulator: kept-alive shared connections against a fresh
// connection (and TLS handshake) per request, and the same reads from 10 threads at once.
// Prints the ratios of the run at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "leclient/client.h"
#include "tools/emulator/emulator.h"

namespace leclient {
namespace {

// A multiple of kThreads, so that the concurrent run splits it evenly: 200 / 10 gives 20 reads per
// thread. With a remainder the threads would read less than the kReads that SetItemsProcessed
// counts.
constexpr int kReads = 200;
constexpr int kThreads = 10;

struct Setup {
  std::unique_ptr<emulator::Emulator> emu;
  std::string ca_path;
  std::string log_key, set_key;

  // Any failure ends the process, since no benchmark can run without the emulator and its
  // certificate file.
  Setup() {
    emulator::Options o;
    o.tls = true;
    auto [e, err] = emulator::Emulator::Start(o);
    if (err) {
      fmt::print(stderr, "cannot start the emulator: {}\n", err.Text());
      std::exit(1);
    }
    emu = std::move(e);
    char name[] = "/tmp/leclient_bench_ca_XXXXXX";
    int fd = mkstemp(name);
    const std::string& pem = emu->ca_pem();
    // A short write counts as a failure too, because a cut-off certificate would only show up
    // later as failing reads.
    if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
      fmt::print(stderr, "cannot write the authority's certificate\n");
      std::exit(1);
    }
    close(fd);
    ca_path = name;
    // The set comes first because AddLog needs its key.
    set_key = emu->account().AddLogSet("bench", "");
    emulator::EmuLog log;
    log.name = "bench-log";
    log.source = "token";
    log_key = emu->account().AddLog(set_key, log);
  }

  ~Setup() { std::remove(ca_path.c_str()); }

  std::shared_ptr<Client> NewBenchClient(bool reuse) const {
    ClientOptions o;
    o.api_url = emu->url();
    o.ca_file = ca_path;
    o.reuse_connections = reuse;
    return NewClient("bench-key", o);
  }
};

// Built on the first call and shared by both benchmarks; as a function-local static it is
// destroyed at normal exit, which removes the certificate file.
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Reads the log `n` times; returns the count of failed reads.
int ReadLog(const Client& c, int n) {
  int failed = 0;
  for (int i = 0; i < n; i++) {
    auto [log, err] = c.Log->Read({TheSetup().set_key, TheSetup().log_key});
    if (err || log->Name != "bench-log") failed++;
  }
  return failed;
}

void BM_SequentialReads(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  auto client = TheSetup().NewBenchClient(reuse);
  // The first read runs outside the timed loop, so building the emulator and the first connection
  // are not measured.
  if (ReadLog(*client, 1) != 0) return state.SkipWithError("warm-up read failed");
  for (auto _ : state) {
    if (ReadLog(*client, kReads) != 0) return state.SkipWithError("a read failed");
  }
  state.SetItemsProcessed(state.iterations() * kReads);
}
// Real time is used because a read mostly waits on the connection. The argument name and
// UseRealTime both become part of the run's name, which main looks up.
BENCHMARK(BM_SequentialReads)->ArgName("shared")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentReads(benchmark::State& state) {
  auto client = TheSetup().NewBenchClient(true);
  if (ReadLog(*client, kThreads) != 0) return state.SkipWithError("warm-up read failed");
  for (auto _ : state) {
    // Shared by the threads through the reference capture, hence atomic; the joins below must
    // finish before it goes out of scope.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] { failed += ReadLog(*client, kReads / kThreads); });
    }
    for (auto& th : threads) th.join();
    if (failed.load() != 0) return state.SkipWithError("a read failed");
  }
  state.SetItemsProcessed(state.iterations() * kReads);
}
BENCHMARK(BM_ConcurrentReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's real time per iteration so main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Failed runs and aggregates such as the mean are left out; a repeated run of the same name
      // overwrites the earlier time.
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace leclient

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  leclient::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // These must match the generated names exactly, or the ratio is silently not printed.
  const char* shared = "BM_SequentialReads/shared:1/real_time";
  const char* fresh = "BM_SequentialReads/shared:0/real_time";
  const char* concurrent = "BM_ConcurrentReads/real_time";
  // A filter on the command line may leave either run out. Both times cover kReads reads in the
  // same unit, so 300 ms fresh against 100 ms shared prints 3.0x.
  if (t.count(shared) && t.count(fresh)) {
    fmt::print("shared connections vs fresh per request: {:.1f}x faster (target >= 3x)\n",
               t[fresh] / t[shared]);
  }
  if (t.count(shared) && t.count(concurrent)) {
    fmt::print("10 threads vs sequential (shared): {:.1f}x the rate (target >= 3x)\n",
               t[shared] / t[concurrent]);
  }
  benchmark::Shutdown();
  return 0;
}
