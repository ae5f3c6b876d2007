#pragma once
// Multiplexer sessions over loopback TCP, and the byte exchanges the benchmarks time on them.
// Every step that fails ends the program (see Fail): a benchmark has no use for a half-made
// pair.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/net.h"
#include "skein/config.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace bench {

// The size of a ping and of its echo.
inline constexpr size_t kPingBytes = 64;

// The two ends of one loopback TCP connection, each on a listener of its own.
struct TcpPair {
  std::shared_ptr<base::FdConn> dialed;
  std::shared_ptr<base::FdConn> accepted;
};
TcpPair MakeTcpPair();

// The default session configuration with keep-alive off and log lines discarded, and the
// given largest stream window.
std::shared_ptr<skein::Config> SessionConfig(uint32_t window = skein::kInitialStreamWindow);

// A client session on the dialed end of a TcpPair and a server session on the accepted end.
struct SkeinPair {
  std::shared_ptr<skein::Session> client;
  std::shared_ptr<skein::Session> server;
};
SkeinPair MakeSkeinPair(uint32_t window = skein::kInitialStreamWindow);

// A stream opened by the client session (out) and accepted by the server session (in).
struct StreamPair {
  std::shared_ptr<skein::Stream> out;
  std::shared_ptr<skein::Stream> in;
};
StreamPair OpenPair(const SkeinPair& p);

// A pair that is idle: a byte has gone each way and been read, and both buffers are shrunk.
StreamPair OpenIdlePair(const SkeinPair& p);

// Answers every kPingBytes read from far with the same bytes, until far fails or ends.
void Echo(base::Conn& far);

// One round trip against an Echo: writes kPingBytes and reads as many back.
void Ping(base::Conn& near);

// Writes total bytes in writes of `chunk` bytes; reads total bytes in reads of at most `chunk`.
void WriteAll(base::Conn& c, size_t total, size_t chunk);
void ReadAll(base::Conn& c, size_t total, size_t chunk);

}  // namespace bench
