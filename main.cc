// The Logentries provider plugin. A host starts it as a child process; everything else
// happens over the connection the host opens (see plugin/serve.h).

#include <cstdlib>

#include "plugin/placeholder_provider.h"
#include "plugin/serve.h"

int main() {
  plugin::ServeOpts opts;
  // Until the Logentries provider is linked in, a provider without resource types.
  opts.ProviderFunc = [] { return std::make_shared<plugin::PlaceholderProvider>(); };
  plugin::Serve(opts);
  // Serve returns when the host has asked to quit or nothing could be bound. The connection
  // tasks still run: end the process now, without waiting for them or running destructors
  // under their feet.
  std::_Exit(0);
}
