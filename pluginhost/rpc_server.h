#pragma once
// RPCServer serves the host's connections: for each one it runs a multiplexer session as the
// server side, takes the first three streams as control, standard output and standard error,
// copies the program's output onto the two output streams, runs the connection's broker, and
// answers the "Control" and "Dispenser" services on the control stream.
//
// Ownership: Accept owns one task per connection. Each connection's task owns everything of
// that connection (session, broker, copy task, served objects) and ends them when the host
// closes the connection. The pipes and the done signal are shared by every connection. A
// thread or descriptor that cannot be had closes the one connection that needed it, with a
// log line; the process goes on. Log lines of the serving threads never block them.
// All methods may be called from any thread.

#include <memory>
#include <mutex>

#include "base/conn.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "pluginhost/output_pipe.h"
#include "pluginhost/plugin.h"
#include "pluginhost/task_group.h"
#include "rpc/server.h"

namespace pluginhost {

// How long a dispensed object waits for the host to open its stream.
inline constexpr base::Duration kDispenseAcceptTimeout = std::chrono::seconds(5);
// The wait before accepting again after a failure that may pass (out of descriptors or
// memory); doubled on each further failure in a row, up to the maximum.
inline constexpr base::Duration kAcceptBackoffFirst = std::chrono::milliseconds(5);
inline constexpr base::Duration kAcceptBackoffMax = std::chrono::seconds(1);

class RPCServer {
 public:
  RPCServer(PluginSet plugins, std::shared_ptr<OutputPipe> stdout_pipe,
            std::shared_ptr<OutputPipe> stderr_pipe, std::shared_ptr<base::Signal> done);
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;
  ~RPCServer();

  // Accepts connections until the listener fails or is closed, serving each on its own task.
  // Only connections whose peer socket belongs to this process's user or to root are served;
  // any other is closed before a byte of it is read. Failures that may pass (descriptors,
  // memory) are retried with a back-off; any other failure closes the listener and ends the
  // loop.
  void Accept(base::TcpListener& listener);

  // Serves one connection. Returns once its control stream has ended and the host has closed
  // the connection, with every task of the connection ended.
  void ServeConn(std::shared_ptr<base::Conn> conn);

  // Fires the done signal; later calls do nothing.
  void done();

  const PluginSet Plugins;
  const std::shared_ptr<OutputPipe> Stdout;
  const std::shared_ptr<OutputPipe> Stderr;

 private:
  // True when conn's peer may be served; logs why not otherwise.
  bool Admit(const base::Conn& conn);

  std::mutex lock;
  std::shared_ptr<base::Signal> DoneCh;  // guarded by lock; absent once fired
  // A peer may connect as often as it likes: one line a second for each kind of refusal.
  base::RateLimitedLog refused_stranger_{base::Log()};
  base::RateLimitedLog refused_unknown_{base::Log()};
  TaskGroup conns_;
};

class MuxBroker;

// The two services of a connection's control stream, as ServeConn registers them: "Control"
// (quit) for server, and "Dispenser" over the connection's broker and the plugin kinds, which
// must outlive the service.
rpc::Service ControlService(RPCServer* server);
rpc::Service DispenserService(std::shared_ptr<MuxBroker> broker, const PluginSet* plugins);

}  // namespace pluginhost
