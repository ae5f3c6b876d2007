#pragma once
// Helpers for the tests that run plugin binaries: starting one with a chosen environment,
// finding free loopback ports, counting a process's threads and descriptors.

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "plugin/host.h"
#include "plugin/proc_counts.h"
#include "plugin/serve.h"
#include "pluginhost/capture_writer.h"
#include "pluginhost/host_client.h"
#include "pluginhost/test_util.h"

namespace plugin::testing {

using namespace std::chrono_literals;

inline const char* RealBinary() { return REAL_PLUGIN_BINARY; }
inline const char* TestBinary() { return TEST_PLUGIN_BINARY; }

inline std::string CookieEnv() { return std::string(kMagicCookieKey) + "=" + kMagicCookieValue; }

// A plugin run to its end (or killed after a generous wait): status, stdout, stderr.
struct ExitRun {
  int status = -100;
  std::string stdout_text;
  std::string stderr_text;
};

inline ExitRun RunToExit(const std::string& binary, std::vector<std::string> env) {
  ExitRun run;
  auto err_sink = std::make_shared<pluginhost::CaptureWriter>();
  pluginhost::LaunchOptions opts;
  opts.path = binary;
  opts.inherit_env = false;
  opts.env = std::move(env);
  opts.stderr_sink = err_sink;
  auto [proc, err] = pluginhost::PluginProcess::Start(opts);
  EXPECT_FALSE(err) << err.Text();
  if (err) return run;
  for (;;) {
    auto [line, lerr] = proc->ReadLine(60s);
    if (lerr) break;
    run.stdout_text += line + "\n";
  }
  auto st = proc->Wait(60s);
  EXPECT_TRUE(st.has_value()) << "the plugin did not end";
  run.status = st.value_or(-100);
  run.stderr_text = err_sink->Text();
  EXPECT_EQ(run.stderr_text.find("Sanitizer"), std::string::npos) << run.stderr_text;
  return run;
}

// n consecutive loopback ports that were free a moment ago, held by listeners until released.
struct PortRange {
  int first = 0;
  std::vector<std::unique_ptr<base::TcpListener>> held;
};

inline PortRange FreeRange(int n) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    PortRange r;
    r.first = pick(rng);
    for (int i = 0; i < n; ++i) {
      auto [l, err] = base::TcpListener::Listen("127.0.0.1", r.first + i);
      if (err) break;
      r.held.push_back(std::move(l));
    }
    if (static_cast<int>(r.held.size()) == n) return r;
  }
  ADD_FAILURE() << "no free port range";
  return {};
}

// Resource limits a plugin is started under (see limited_launch_main.cc); empty: none.
struct Limits {
  std::string nofile;  // "soft:hard"
  int nproc = 0;       // with uid: the threads the plugin's user may have
  uid_t uid = 0;       // 0: stay root
};

// A user id of this test process's own, for limits counted per user.
inline uid_t FreshUid() { return 60000 + static_cast<uid_t>(getpid() % 5000); }

// A plugin launched through the host side, with its log and forwarded output captured.
struct Launched {
  std::shared_ptr<pluginhost::CaptureWriter> log = std::make_shared<pluginhost::CaptureWriter>();
  std::shared_ptr<pluginhost::CaptureWriter> out = std::make_shared<pluginhost::CaptureWriter>();
  std::shared_ptr<pluginhost::CaptureWriter> err = std::make_shared<pluginhost::CaptureWriter>();
  std::unique_ptr<pluginhost::HostClient> host;

  explicit Launched(const std::string& binary, int min_port = 0, int max_port = 0)
      : Launched(binary, Limits{}, min_port, max_port) {}
  Launched(const std::string& binary, const Limits& limits, int min_port = 0, int max_port = 0) {
    auto opts = HostOptionsFor(binary, min_port, max_port);
    if (!limits.nofile.empty() || limits.nproc > 0 || limits.uid != 0) {
      opts.launch.path = LIMITED_LAUNCH_BINARY;
      opts.launch.env.push_back("LIMITED_EXEC=" + binary);
      if (!limits.nofile.empty()) opts.launch.env.push_back("LIMITED_NOFILE=" + limits.nofile);
      if (limits.nproc > 0) {
        opts.launch.env.push_back("LIMITED_NPROC=" + std::to_string(limits.nproc));
      }
      if (limits.uid != 0) opts.launch.env.push_back("LIMITED_UID=" + std::to_string(limits.uid));
    }
    opts.launch.stderr_sink = log;
    opts.connect.stdout_sink = out;
    opts.connect.stderr_sink = err;
    auto [h, e] = pluginhost::HostClient::Launch(opts);
    EXPECT_FALSE(e) << e.Text();
    host = std::move(h);
  }
  // The plugin has ended by now; a sanitizer report in its log fails the test (the plugin
  // ends with _Exit, so a report would not change its status).
  ~Launched() {
    if (host) host->Stop();
    EXPECT_EQ(log->Text().find("Sanitizer"), std::string::npos) << log->Text();
  }
  pluginhost::HostConnection& conn() { return host->connection(); }
  pid_t pid() { return host->process().pid(); }
};

}  // namespace plugin::testing
