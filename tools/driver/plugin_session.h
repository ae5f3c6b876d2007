#pragma once
// PluginSession: one run of the provider plugin binary, launched through the host side,
// with its provider dispensed. The plugin's log (its standard error and the forwarded
// standard-error stream) goes to `log` when given, else it is dropped; it never reaches the
// driver's own output.
//
// Owns the plugin process and the connection: Stop (or the destructor) quits the plugin,
// waits for it and kills it if it lingers. provider() may be used from any thread until then.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "plugin/resource_provider.h"
#include "pluginhost/host_client.h"

namespace driver {

struct PluginOptions {
  std::string path;               // the plugin binary
  std::vector<std::string> env;   // extra "NAME=value" entries for its environment
  std::shared_ptr<base::Writer> log;
};

class PluginSession {
 public:
  static base::Result<std::unique_ptr<PluginSession>> Start(const PluginOptions& opts);
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;
  ~PluginSession();

  core::ResourceProvider& provider() { return *provider_; }
  pid_t pid() const { return pid_; }

  // Once the plugin has ended on its own: "the plugin PATH ended (exit status N | killed by
  // signal NAME)" and the last lines of its log. Null while it runs (when its connection has
  // ended, it waits a few seconds for the exit first). Call from one thread at a time.
  base::Error Died();

  // Ends the plugin; its exit status.
  int Stop();

 private:
  PluginSession() = default;

  class LogTail;

  std::unique_ptr<pluginhost::HostClient> host_;
  std::shared_ptr<plugin::ResourceProvider> provider_;
  std::shared_ptr<LogTail> tail_;
  std::string path_;
  pid_t pid_ = -1;
};

// The plugin binary beside the running program ("logentries-plugin" in its folder).
std::string DefaultPluginPath();

// A writer appending to the file named by LE_HOST_LOG, or null when it is unset or empty.
base::Result<std::shared_ptr<base::Writer>> LogFromEnvironment();

// Sends this program's own log (the process logger and the standard-error writer, which the
// host side's multiplexer logs to) to `log`, or drops it when `log` is null, so that no log
// line mixes into the program's output. For main, before any plugin starts.
void RouteHostLog(std::shared_ptr<base::Writer> log);

}  // namespace driver
