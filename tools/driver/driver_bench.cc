// Figures of le-host's commands against the in-process emulator, through the real plugin:
//   Apply/logs:300/sets:3 vs Apply/logs:3000/sets:30: one apply of that many new logs (and
//     their sets) into an empty state, in the same run; counters: operations, API requests,
//     bytes written by the driver per operation (the journal and the final state file);
//   Apply/logs:3000/sets:3: as many logs in as few sets as the 300-log figure, so the reads
//     of a whole account that follow each set's create stay as few as there;
//   Apply/.../delay_ms:50: the same with the emulator answering every request after 50 ms,
//     at --parallelism 10; counter bound_s = requests x 50 ms / 10, the time the latency
//     alone would take with 10 requests always in flight;
//   Refresh/parallelism:1 vs Refresh/parallelism:10: `le-host refresh` of 300 logs (and their
//     sets) with the emulator answering every request after 20 ms; counter bound_s, the time
//     the latency alone takes at that parallelism;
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

// An emulator for the account and a folder holding a configuration of `logs` logs in `sets`
// sets, with the options that run le-host on them through the real plugin; the folder goes
// with it.
struct Setting {
  std::unique_ptr<emulator::Emulator> emu;
  std::string folder;
  driver::CommandOptions opts;

  ~Setting() {
    emu.reset();
    if (!folder.empty()) fs::remove_all(folder);
  }
  // The error text, or empty once it is set up.
  std::string SetUp(int logs, int sets, int parallelism) {
    emulator::Options o;
    o.account_key = kAccountKey;
    auto [e, err] = emulator::Emulator::Start(o);
    if (err) return err.Text();
    emu = std::move(e);
    std::string pattern = (fs::temp_directory_path() / "le-host-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "mkdtemp";
    folder = pattern;
    opts.config_path = folder + "/bench.json";
    std::ofstream(opts.config_path) << Configuration(logs, sets);
    opts.plugin_path = LE_PLUGIN_PATH;
    opts.plugin_env = {"LOGENTRIES_API_URL=" + emu->url(), "LOGENTRIES_CA_FILE="};
    opts.plugin_log = std::make_shared<pluginhost::CaptureWriter>();
    opts.auto_approve = true;
    opts.parallelism = parallelism;
    return "";
  }
  // Runs the command; its error output when it fails, else empty.
  std::string Run(driver::Command command) {
    auto errs = std::make_shared<pluginhost::CaptureWriter>();
    driver::Output output(std::make_shared<pluginhost::CaptureWriter>(), errs);
    if (driver::RunCommand(command, opts, output) == 0) return "";
    const std::string text = errs->Text();
    return text.empty() ? "the command failed" : text;
  }
};

void BM_Apply(benchmark::State& state) {
  const int logs = static_cast<int>(state.range(0));
  const int sets = static_cast<int>(state.range(1));
  const int delay_ms = static_cast<int>(state.range(2));
  constexpr int kParallelism = 10;
  double requests = 0, written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto setting = std::make_unique<Setting>();
    if (std::string err = setting->SetUp(logs, sets, kParallelism); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    setting->emu->SetDelay(std::chrono::milliseconds(delay_ms));
    setting->emu->ClearRequests();
    const double before = WrittenBytes();
    state.ResumeTiming();

    const std::string err = setting->Run(driver::Command::kApply);

    state.PauseTiming();
    written = WrittenBytes() - before;
    requests = static_cast<double>(setting->emu->RequestCount());
    if (!err.empty()) state.SkipWithError(err.c_str());
    setting.reset();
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
    ->Args({3000, 3, 0})
    ->Args({300, 3, 50})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// `le-host refresh` of a state of 300 logs in 3 sets, with every request answered after
// 20 ms, at --parallelism 1 and 10; counter bound_s = requests x 20 ms / parallelism.
void BM_Refresh(benchmark::State& state) {
  const int parallelism = static_cast<int>(state.range(0));
  constexpr int kLogs = 300, kSets = 3, kDelayMs = 20;
  Setting setting;
  if (std::string err = setting.SetUp(kLogs, kSets, 10); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  if (std::string err = setting.Run(driver::Command::kApply); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  setting.opts.parallelism = parallelism;
  setting.emu->SetDelay(std::chrono::milliseconds(kDelayMs));
  double requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setting.emu->ClearRequests();
    state.ResumeTiming();

    const std::string err = setting.Run(driver::Command::kRefresh);

    state.PauseTiming();
    requests = static_cast<double>(setting.emu->RequestCount());
    if (!err.empty()) state.SkipWithError(err.c_str());
    state.ResumeTiming();
  }
  setting.emu->SetDelay(std::chrono::milliseconds(0));
  state.counters["requests"] = requests;
  state.counters["bound_s"] = requests * kDelayMs / 1000.0 / parallelism;
}
BENCHMARK(BM_Refresh)
    ->ArgName("parallelism")
    ->Arg(1)
    ->Arg(10)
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
