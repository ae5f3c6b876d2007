// The Logentries provider plugin. A host starts it as a child process; everything else
// happens over the connection the host opens (see plugin/serve.h).

#include <csignal>
#include <cstdlib>

#include "logentries/provider.h"
#include "plugin/serve.h"

int main() {
  // A write to a pipe whose reader is gone (the host's end of standard error) fails with
  // EPIPE like any other write error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  plugin::ServeOpts opts;
  opts.ProviderFunc = [] { return logentries::Provider(); };
  plugin::Serve(opts);
  // Serve returns when the host has asked to quit or nothing could be bound. The connection
  // tasks still run: end the process now, without waiting for them or running destructors
  // under their feet.
  std::_Exit(0);
}
