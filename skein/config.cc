/*
 * Builds the default session configuration and checks a given one field by field, stopping at the
 * first problem.
 */
#include "skein/config.h"

namespace skein {

std::shared_ptr<Config> DefaultConfig() {
  auto config = std::make_shared<Config>();
  // Config's own initializers leave LogOutput null, so only configs made here have a writer from
  // the start.
  config->LogOutput = base::Stderr();
  return config;
}

base::Error VerifyConfig(const Config& config) {
  if (config.AcceptBacklog < 1) return base::Error::New("backlog must be positive");
  if (config.KeepAliveInterval == base::Duration::zero()) {
    return base::Error::New("keep-alive interval must be positive");
  }
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return base::Errorf("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow);
  }
  return base::Error();
}

}  // namespace skein
