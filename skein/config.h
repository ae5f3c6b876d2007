#pragma once
// Session configuration. A Config is a plain record: make one with DefaultConfig(), change
// fields, and pass it to Server or Client, which verify it and keep their own copy.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"

namespace skein {

// The receive window every stream starts with, and the smallest MaxStreamWindowSize allowed.
inline constexpr uint32_t kInitialStreamWindow = 262144;

struct Config {
  // Capacity of the queue of received, not yet accepted streams, and the number of locally
  // opened streams that may await acknowledgement at once.
  int AcceptBacklog = 256;
  // Run the keep-alive thread.
  bool EnableKeepAlive = true;
  // Pause between keep-alive pings.
  base::Duration KeepAliveInterval = std::chrono::seconds(30);
  // Bound on queueing and writing one frame, and on waiting for a ping reply.
  base::Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // The receive window each stream grants its peer.
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // Where the session's logger writes.
  std::shared_ptr<base::Writer> LogOutput;
};

// A new Config with the defaults above; LogOutput is the program's standard-error writer as it
// is at the moment of the call.
std::shared_ptr<Config> DefaultConfig();

// The first problem of config, or success.
base::Error VerifyConfig(const Config& config);

}  // namespace skein
