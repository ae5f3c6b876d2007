// Figures of le-host's commands against the in-process emulator, through the real plugin:
//   Apply/logs:300/sets:3 vs Apply/logs:3000/sets:30: one apply of that many new logs (and
//     their sets) into an empty state, in the same run; counters: operations, API requests,
//     bytes written by the driver per operation (the journal and the final state file);
//   Apply/.../delay_ms:50: the same with the emulator answering every request after 50 ms,
//     at --parallelism 10; counter bound_s = requests x 50 ms / 10, the time the latency
//     alone would take with 10 requests always in flight;
//   ResourcesRoundTrip/LeHostSession vs ResourcesRoundTrip/HostClient: one "Plugin.Resources"
//     call from the session le-host runs its commands over, against the plain host client
//     the serving benchmark uses.

#ifdef LE_PLUGIN_PATH

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/support/plugin_host.h"
#include "pluginhost/capture_writer.h"
#include "tools/driver/commands.h"
#include "tools/driver/plugin_session.h"
#include "tools/emulator/emulator.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAccountKey[] = "0d5e4c1a-bench-key-of-the-driver";

// Bytes this process has handed to write() so far.
double WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::string Configuration(int logs, int sets) {
  std::string set_blocks, log_blocks;
  for (int s = 0; s < sets; ++s) {
    set_blocks += fmt::format(R"({}"s{}": {{"name": "set-{}"}})", s ? ", " : "", s, s);
  }
  for (int l = 0; l < logs; ++l) {
    log_blocks += fmt::format(R"({}"l{}": {{"logset_id": "${{logentries_logset.s{}.id}}", "name": "log-{}"}})",
                              l ? ", " : "", l, l % sets, l);
  }
  return fmt::format(R"({{"provider": {{"account_key": "{}"}}, "resource": {{
    "logentries_logset": {{{}}}, "logentries_log": {{{}}}}}}})",
                     kAccountKey, set_blocks, log_blocks);
}

void BM_Apply(benchmark::State& state) {
  const int logs = static_cast<int>(state.range(0));
  const int sets = static_cast<int>(state.range(1));
  const int delay_ms = static_cast<int>(state.range(2));
  constexpr int kParallelism = 10;
  double requests = 0, written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    emulator::Options o;
    o.account_key = kAccountKey;
    auto [emu, err] = emulator::Emulator::Start(o);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "le-host-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      state.SkipWithError("mkdtemp");
      return;
    }
    driver::CommandOptions opts;
    opts.config_path = pattern + "/bench.json";
    std::ofstream(opts.config_path) << Configuration(logs, sets);
    opts.plugin_path = LE_PLUGIN_PATH;
    opts.plugin_env = {"LOGENTRIES_API_URL=" + emu->url(), "LOGENTRIES_CA_FILE="};
    opts.plugin_log = std::make_shared<pluginhost::CaptureWriter>();
    opts.auto_approve = true;
    opts.parallelism = kParallelism;
    auto out = std::make_shared<pluginhost::CaptureWriter>();
    auto errs = std::make_shared<pluginhost::CaptureWriter>();
    driver::Output output(out, errs);
    emu->SetDelay(std::chrono::milliseconds(delay_ms));
    emu->ClearRequests();
    const double before = WrittenBytes();
    state.ResumeTiming();

    const int status = driver::RunCommand(driver::Command::kApply, opts, output);

    state.PauseTiming();
    written = WrittenBytes() - before;
    requests = static_cast<double>(emu->RequestCount());
    if (status != 0) state.SkipWithError(errs->Text().c_str());
    emu->SetDelay(std::chrono::milliseconds(0));
    emu.reset();
    fs::remove_all(pattern);
    state.ResumeTiming();
  }
  const double ops = logs + sets;
  state.counters["operations"] = ops;
  state.counters["requests"] = requests;
  state.counters["bytes_per_op"] = written / ops;
  if (delay_ms > 0) state.counters["bound_s"] = requests * delay_ms / 1000.0 / kParallelism;
}
BENCHMARK(BM_Apply)
    ->ArgNames({"logs", "sets", "delay_ms"})
    ->Args({300, 3, 0})
    ->Args({3000, 30, 0})
    ->Args({300, 3, 50})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_ResourcesRoundTrip_LeHostSession(benchmark::State& state) {
  driver::PluginOptions o;
  o.path = LE_PLUGIN_PATH;
  o.log = std::make_shared<pluginhost::CaptureWriter>();
  auto [session, err] = driver::PluginSession::Start(o);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  bench::ResourcesRoundTrips(state, session->provider());
  session->Stop();
}
BENCHMARK(BM_ResourcesRoundTrip_LeHostSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ResourcesRoundTrip_HostClient(benchmark::State& state) {
  bench::HostedResourcesRoundTrips(state, LE_PLUGIN_PATH);
}
BENCHMARK(BM_ResourcesRoundTrip_HostClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#else
int main() { return 0; }
#endif  // LE_PLUGIN_PATH
