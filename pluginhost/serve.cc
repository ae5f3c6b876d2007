#include "pluginhost/serve.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/thread.h"
#include "pluginhost/output_pipe.h"
#include "pluginhost/rpc_server.h"

namespace pluginhost {

namespace {

constexpr char kMisconfigured[] =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";
constexpr char kNotAPlugin[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Straight to descriptor 2, without the logger's date prefix.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void Fail(std::string_view text) {
  WriteStderr(text);
  std::_Exit(1);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Starts the task that counts and logs interrupts. It runs for the rest of the process.
//
// SIGINT is blocked here, before any other thread exists, so every later thread inherits the
// block and the signal stays pending until the task takes it with sigwait. A standard signal
// is held at most once while pending, which makes the queue one signal deep: an interrupt
// that arrives while one is still waiting is dropped. No handler runs, so nothing has to be
// async-signal-safe and the delivery does not depend on which thread the kernel picks.
void WatchInterrupts() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &interrupts, nullptr); rc != 0) {
    base::Log().Printf("[ERR] plugin: interrupt handling: {}", base::ErrnoText(rc));
    return;
  }
  auto [thread, err] = base::StartThread([interrupts] {
    std::atomic<int32_t> count{0};
    for (;;) {
      int sig = 0;
      if (sigwait(&interrupts, &sig) != 0) continue;
      int32_t c = count.fetch_add(1) + 1;
      base::Log().Printf("[DEBUG] plugin: received interrupt signal (count: {}). Ignoring.", c);
    }
  });
  // Without the task the interrupts stay blocked: still ignored, only not counted.
  if (err) {
    base::Log().Printf("[ERR] plugin: interrupt handling: {}", err);
    return;
  }
  thread.detach();  // lives as long as the process, by design
}

// Every connection holds a handful of descriptors, and the soft limit a process starts with
// is often far below the hard limit it may use. Failing to raise it only leaves it as it was.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

base::Result<int32_t> PortFromEnv(const char* name) {
  auto [v, err] = base::ParseInt(Getenv(name), 10, 32);
  return {static_cast<int32_t>(v), err};
}

}  // namespace

base::Result<std::unique_ptr<base::TcpListener>> serverListener() { return serverListener_tcp(); }

base::Result<std::unique_ptr<base::TcpListener>> serverListener_tcp() {
  auto [min_port, min_err] = PortFromEnv("PLUGIN_MIN_PORT");
  if (min_err) return {nullptr, min_err};
  auto [max_port, max_err] = PortFromEnv("PLUGIN_MAX_PORT");
  if (max_err) return {nullptr, max_err};
  // Ports outside 0..65535 cannot be listened on: attempts on them fail like those on taken
  // ports, so the walk covers only the valid part of the range (a range as wide as the 32-bit
  // numbers would otherwise take billions of futile steps).
  int64_t first = std::max<int64_t>(min_port, 0);
  int64_t last = std::min<int64_t>(max_port, 65535);
  for (int64_t port = first; port <= last; ++port) {
    auto [listener, err] = base::TcpListener::Listen("127.0.0.1", static_cast<int>(port));
    if (!err) return {std::move(listener), base::Error()};
  }
  return {nullptr, base::Error::New("Couldn't bind plugin TCP listener")};
}

void Serve(const ServeConfig& config) {
  if (config.MagicCookieKey.empty() || config.MagicCookieValue.empty()) Fail(kMisconfigured);
  if (Getenv(config.MagicCookieKey.c_str()) != config.MagicCookieValue) Fail(kNotAPlugin);

  base::Log().SetOutput(base::NewFdWriter(2));
  RaiseDescriptorLimit();

  auto [out_pipe, out_err] = base::MakePipe();
  if (out_err) Fail("Error preparing plugin: " + out_err.Text() + "\n");
  auto [err_pipe, err_err] = base::MakePipe();
  if (err_err) Fail("Error preparing plugin: " + err_err.Text() + "\n");

  auto [listener, lerr] = serverListener();
  if (lerr) {
    base::Log().Printf("[ERR] plugin: plugin init: {}", lerr);
    return;
  }

  auto done = std::make_shared<base::Signal>();
  // Shared with the accept task, which outlives this call (the process ends right after).
  auto server = std::make_shared<RPCServer>(
      config.Plugins, std::make_shared<OutputPipe>(std::move(out_pipe.read)),
      std::make_shared<OutputPipe>(std::move(err_pipe.read)), done);

  // Interrupts are watched before the host can know the plugin is up (a host that has read
  // the handshake line may interrupt its process group at once), and before any other thread
  // exists, so that every thread inherits the blocked signal.
  WatchInterrupts();

  // Through the non-blocking path, whose writer thread this starts: the serving threads log
  // through it, and they may have to when no new thread can be started any more.
  base::Log().TryPrintf("[DEBUG] plugin: plugin address: {} {}\n", "tcp", listener->Addr());

  std::string line = HandshakeLine(config.ProtocolVersion, "tcp", listener->Addr());
  base::NewFdWriter(1)->Write(line);  // unbuffered: written out at once; a failure is ignored

  base::SetStdout(base::NewFdWriter(std::move(out_pipe.write)));
  base::SetStderr(base::NewFdWriter(std::move(err_pipe.write)));

  std::shared_ptr<base::TcpListener> shared_listener(std::move(listener));
  auto [accepting, aerr] =
      base::StartThread([server, shared_listener] { server->Accept(*shared_listener); });
  if (aerr) {
    // Nothing would ever be served: end as when no port could be bound.
    base::Log().Printf("[ERR] plugin: plugin server: {}", aerr);
    shared_listener->Close();
    return;
  }
  accepting.detach();

  done->Wait();
  shared_listener->Close();
  base::Log().Flush();  // the process ends next, taking what is still queued with it
  // Connection tasks are still running and the caller ends the process next without
  // waiting for them, so the server they use must outlive this call: its destructor would
  // wait for every connection to end.
  new std::shared_ptr<RPCServer>(std::move(server));
}

}  // namespace pluginhost
