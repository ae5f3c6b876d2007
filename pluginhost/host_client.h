#pragma once
// The host's side of the plugin protocol: start a plugin binary, read and check its handshake
// line, connect, open the control, standard-output and standard-error streams in that order,
// run the host's own broker, dispense plugin kinds, and end the plugin.
//
//   PluginProcess  the child process: environment, its standard output (handshake line) and
//                  standard error (its log, forwarded to a sink), exit status, kill.
//   HostConnection one connection to a plugin: the client session, the control stream's RPC
//                  client, the two output streams forwarded to sinks, the broker.
//   HostClient     both together: Launch, Dispense, Stop (quit, then kill if it does not exit).
//
// The typed stubs for dispensed kinds (the provider, the provisioner) live in plugin/; they
// take the broker and the RPC client that Dispense returns.
//
// Ownership: each object owns its threads (output forwarding, the broker loop) and ends them
// on Close/Stop and in its destructor. Methods may be called from any thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "pluginhost/handshake.h"
#include "pluginhost/mux_broker.h"
#include "rpc/client.h"
#include "skein/session.h"

namespace pluginhost {

struct LaunchOptions {
  std::string path;  // the plugin binary
  // The child's environment: the parent's (when inherit_env) plus these "NAME=value" entries,
  // which win over inherited ones of the same name.
  bool inherit_env = true;
  std::vector<std::string> env;
  // Where the child's own standard error (its log) goes; null: dropped.
  std::shared_ptr<base::Writer> stderr_sink;
};

// The environment entries a host sets: the cookie and the port range.
std::vector<std::string> HandshakeEnv(const HandshakeConfig& handshake, int min_port,
                                      int max_port);

class PluginProcess {
 public:
  // Starts the program. A program that cannot be executed is an error here, with the reason.
  // The child is killed when the thread that started it ends (and so when the host process
  // dies in any way): start plugins from a thread that outlives them.
  static base::Result<std::unique_ptr<PluginProcess>> Start(const LaunchOptions& opts);
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  // Kills the child if it is still running and reaps it.
  ~PluginProcess();

  pid_t pid() const { return pid_; }

  // The next line of the child's standard output (without its line feed), waiting at most
  // timeout; kEOF when the child closed its standard output.
  base::Result<std::string> ReadLine(base::Duration timeout);
  // Reads the next line and checks it as a handshake line.
  base::Result<HandshakeInfo> ReadHandshake(unsigned protocol_version, base::Duration timeout);

  // The exit status once the child has exited (-signal when it was killed by a signal), or
  // nullopt when it still runs after timeout. Once it has exited, the stderr sink holds all
  // the child wrote there. Call from one thread at a time.
  std::optional<int> Wait(base::Duration timeout);
  void Kill();

 private:
  PluginProcess(pid_t pid, base::UniqueFd out, base::UniqueFd err,
                std::shared_ptr<base::Writer> sink);

  pid_t pid_;
  base::UniqueFd stdout_;
  std::string stdout_buf_;
  std::thread stderr_copy_;
  std::optional<int> status_;
};

struct ConnectOptions {
  // Where the plugin's forwarded standard output and standard error go; null: dropped.
  std::shared_ptr<base::Writer> stdout_sink;
  std::shared_ptr<base::Writer> stderr_sink;
  base::Duration dial_timeout = std::chrono::seconds(10);
};

class HostConnection {
 public:
  // Connects to a plugin at "host:port" and sets up the three streams and the broker.
  static base::Result<std::unique_ptr<HostConnection>> Connect(const std::string& address,
                                                               const ConnectOptions& opts);
  // The same over a connection made by the caller (a socket pair in tests); takes it over.
  static base::Result<std::unique_ptr<HostConnection>> Open(std::shared_ptr<base::Conn> conn,
                                                            const ConnectOptions& opts);
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection();

  // "Dispenser.Dispense" for a kind: the broker id the plugin reserved.
  base::Result<uint32_t> DispenseId(const std::string& kind);
  // DispenseId, then dial the id: an RPC client on the dispensed stream.
  base::Result<std::shared_ptr<rpc::Client>> Dispense(const std::string& kind);

  // "Control.Quit". The plugin may end before its reply is written, so a failure to read the
  // reply is not an error here.
  void Quit();

  // Closes the session and ends the connection's threads.
  void Close();

  const std::shared_ptr<MuxBroker>& broker() const { return broker_; }
  const std::shared_ptr<skein::Session>& session() const { return session_; }
  rpc::Client& control() { return *control_; }

 private:
  HostConnection() = default;

  std::shared_ptr<skein::Session> session_;
  std::shared_ptr<rpc::Client> control_;
  std::shared_ptr<MuxBroker> broker_;
  std::thread run_;
  std::thread copies_[2];
  std::mutex close_mu_;
  bool closed_ = false;
};

struct HostOptions {
  LaunchOptions launch;
  ConnectOptions connect;
  HandshakeConfig handshake;
  int min_port = 0;
  int max_port = 0;
  base::Duration handshake_timeout = std::chrono::seconds(30);
  base::Duration exit_timeout = std::chrono::seconds(10);
};

class HostClient {
 public:
  // Starts the plugin with the handshake environment, reads its handshake and connects.
  // When a step after the start fails (a wrong or absent handshake line, no connection), the
  // plugin is killed at once rather than asked to quit.
  static base::Result<std::unique_ptr<HostClient>> Launch(const HostOptions& opts);
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  ~HostClient();

  HostConnection& connection() { return *conn_; }
  PluginProcess& process() { return *process_; }
  const HandshakeInfo& handshake() const { return info_; }

  // Quits the plugin, closes the connection and waits for the exit (killing the plugin when
  // it does not exit in time). Returns the exit status.
  int Stop();

 private:
  HostClient() = default;

  HostOptions opts_;
  HandshakeInfo info_;
  std::unique_ptr<PluginProcess> process_;
  std::unique_ptr<HostConnection> conn_;
  std::optional<int> status_;
};

}  // namespace pluginhost
