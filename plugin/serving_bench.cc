// Figures of plugin serving, each beside its baseline measured in the same run:
//   Startup/Plugin vs Startup/TrivialProgram: process start until the host has read the
//     handshake line, against a program that prints one line;
//   ResourcesRoundTrip/Plugin vs ResourcesRoundTrip/RawTcp: one "Plugin.Resources" call on a
//     dispensed provider, against a TCP ping-pong of the same request and reply bytes;
//   PluginResidentMemory: the plugin's resident set after the handshake with one provider
//     dispensed (counter rss_kib);
//   PipelinedCalls/Plugin: 20,000 "Plugin.Resources" requests written at once on one
//     dispensed stream: the time until the last reply has arrived, and the most threads the
//     plugin had meanwhile (counter peak_threads; idle_threads is its count before).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/net.h"
#include "bench/support/plugin_host.h"
#include "bench/support/proc_status.h"
#include "plugin/host.h"
#include "plugin/proc_counts.h"
#include "plugin/serve.h"
#include "plugin/provider_records.h"
#include "pluginhost/host_client.h"
#include "rpc/framing.h"

namespace {

using namespace std::chrono_literals;

void Startup(benchmark::State& state, const char* binary) {
  for (auto _ : state) {
    pluginhost::LaunchOptions opts;
    opts.path = binary;
    opts.env = pluginhost::HandshakeEnv(plugin::Handshake(), 0, 0);
    auto [proc, err] = pluginhost::PluginProcess::Start(opts);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    auto [line, lerr] = proc->ReadLine(30s);
    if (lerr) {
      state.SkipWithError(lerr.Text().c_str());
      return;
    }
    state.PauseTiming();
    proc.reset();  // kills and reaps
    state.ResumeTiming();
  }
}

void BM_Startup_Plugin(benchmark::State& state) { Startup(state, REAL_PLUGIN_BINARY); }
void BM_Startup_TrivialProgram(benchmark::State& state) { Startup(state, TRIVIAL_BINARY); }
// The serving path alone: the same entry and serving code with a small provider and without
// the API client's libraries.
void BM_Startup_ServingOnly(benchmark::State& state) { Startup(state, TEST_PLUGIN_BINARY); }
BENCHMARK(BM_Startup_Plugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Startup_ServingOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Startup_TrivialProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResourcesRoundTrip_Plugin(benchmark::State& state) {
  bench::HostedResourcesRoundTrips(state, REAL_PLUGIN_BINARY);
}
BENCHMARK(BM_ResourcesRoundTrip_Plugin)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes as one "Plugin.Resources" exchange, bounced by a plain TCP echo of fixed
// replies: what the round trip costs without the multiplexer, the framing code and the
// call's thread.
void BM_ResourcesRoundTrip_RawTcp(benchmark::State& state) {
  std::string request;
  rpc::RequestHeader req{"Plugin.Resources", 1};
  rpc::AppendPart(request, rpc::Encode(req).value);
  rpc::AppendPart(request, rpc::Encode(rpc::Empty{}).value);
  std::vector<core::ResourceType> types = {{"logentries_log", false}, {"logentries_logset", false}};
  std::string response;
  rpc::ResponseHeader resp{"Plugin.Resources", 1, ""};
  rpc::AppendPart(response, rpc::Encode(resp).value);
  rpc::AppendPart(response, rpc::Encode(types).value);

  auto listen = base::TcpListener::Listen("127.0.0.1", 0);
  if (listen.err) {
    state.SkipWithError(listen.err.Text().c_str());
    return;
  }
  std::unique_ptr<base::TcpListener>& listener = listen.value;
  std::thread server([&] {
    auto [conn, err] = listener->Accept();
    if (err) return;
    std::string buf(request.size(), '\0');
    while (!base::ReadFull(*conn, buf.data(), buf.size())) {
      // A request that is not the one sent gets no reply, which the client sees as an error.
      if (buf != request || conn->Write(response.data(), response.size()).err) break;
    }
    conn->Close();
  });
  auto [client, derr] = base::DialTcp("127.0.0.1", listener->Port(), 10s);
  if (derr) {
    state.SkipWithError(derr.Text().c_str());
    listener->Close();
    server.join();
    return;
  }
  // Every exchange is checked: a failed or short echo would otherwise pass for a fast one.
  std::string buf(response.size(), '\0');
  for (auto _ : state) {
    if (base::Error werr = client->Write(request.data(), request.size()).err) {
      state.SkipWithError(("write: " + werr.Text()).c_str());
      break;
    }
    if (base::Error rerr = base::ReadFull(*client, buf.data(), buf.size())) {
      state.SkipWithError(("read: " + rerr.Text()).c_str());
      break;
    }
    if (buf != response) {
      state.SkipWithError("the echo is not the response sent");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(request.size() + response.size());
  client->Close();
  server.join();
  listener->Close();
}
BENCHMARK(BM_ResourcesRoundTrip_RawTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

using plugin::testing::ThreadsOf;

void BM_PipelinedCalls_Plugin(benchmark::State& state) {
  constexpr uint64_t kCalls = 20000;
  auto [host, err] = pluginhost::HostClient::Launch(plugin::HostOptionsFor(REAL_PLUGIN_BINARY, 0, 0));
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const pid_t pid = host->process().pid();
  std::string requests;
  for (uint64_t seq = 1; seq <= kCalls; ++seq) {
    rpc::AppendPart(requests, rpc::Encode(rpc::RequestHeader{"Plugin.Resources", seq}).value);
    rpc::AppendPart(requests, rpc::Encode(rpc::Empty{}).value);
  }
  int peak = 0;
  int idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [id, derr] = host->connection().DispenseId("provider");
    auto dialled = derr ? base::Result<pluginhost::StreamPtr>{nullptr, derr}
                        : host->connection().broker()->Dial(id);
    if (dialled.err) {
      state.SkipWithError(dialled.err.Text().c_str());
      break;
    }
    pluginhost::StreamPtr stream = dialled.value;
    std::this_thread::sleep_for(1s);  // the threads of earlier work end
    idle = ThreadsOf(pid);
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        peak = std::max(peak, ThreadsOf(pid));
        std::this_thread::sleep_for(1ms);
      }
    });
    state.ResumeTiming();

    base::Error write_err;
    std::thread writer([&] { write_err = stream->Write(requests.data(), requests.size()).err; });
    std::string failure;
    for (uint64_t got = 0; got < kCalls && failure.empty(); ++got) {
      auto [head, herr] = rpc::ReadPart(*stream);
      auto [body, berr] = herr ? base::Result<std::string>{"", herr} : rpc::ReadPart(*stream);
      rpc::ResponseHeader resp;
      base::Error e = herr ? herr : berr ? berr : rpc::Decode(head, resp);
      if (e) {
        failure = "reply " + std::to_string(got) + ": " + e.Text();
      } else if (!resp.Error.empty()) {
        failure = "reply " + std::to_string(got) + ": " + resp.Error;
      }
    }
    if (!failure.empty()) stream->Close();  // ends the writer
    writer.join();

    state.PauseTiming();
    sampling = false;
    sampler.join();
    stream->Close();
    if (failure.empty() && write_err) failure = "write: " + write_err.Text();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["peak_threads"] = peak;
  state.counters["idle_threads"] = idle;
  host->Stop();
}
BENCHMARK(BM_PipelinedCalls_Plugin)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResidentMemory(benchmark::State& state, const char* binary) {
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [hosted, err] = bench::LaunchProvider(binary);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    hosted.provider->Resources();  // the provider object exists and has served a call
    rss = static_cast<double>(bench::VmRssKiB(hosted.host->process().pid()));
    hosted.Stop();
    state.ResumeTiming();
  }
  state.counters["rss_kib"] = rss;
}
void BM_PluginResidentMemory(benchmark::State& state) { ResidentMemory(state, REAL_PLUGIN_BINARY); }
void BM_ServingOnlyResidentMemory(benchmark::State& state) {
  ResidentMemory(state, TEST_PLUGIN_BINARY);
}
BENCHMARK(BM_PluginResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServingOnlyResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
