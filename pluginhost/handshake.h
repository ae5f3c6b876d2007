#pragma once
// The values host and plugin must share before anything else can pass between them, and the
// wire form of the one line the plugin prints to announce itself:
//
//   CORE-VERSION "|" APP-VERSION "|" NETWORK "|" ADDRESS "\n"     e.g. "1|4|tcp|127.0.0.1:10000\n"
//
// CORE-VERSION versions this library's own protocol (the handshake, the connection's stream
// order, the broker); APP-VERSION versions the protocol of the objects served over it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace pluginhost {

inline constexpr unsigned kCoreProtocolVersion = 1;

struct HandshakeConfig {
  // The application protocol version both sides speak.
  unsigned ProtocolVersion = 0;
  // The environment variable whose value proves that a host started the process.
  std::string MagicCookieKey;
  // The value that variable must hold, compared byte for byte.
  std::string MagicCookieValue;
};

// The handshake line for a listener on network ("tcp") at address ("127.0.0.1:10000").
std::string HandshakeLine(unsigned protocol_version, std::string_view network,
                          std::string_view address);

// The parts of a handshake line as a host reads it.
struct HandshakeInfo {
  std::string network;
  std::string address;
};

// Checks one line read from a plugin's standard output the way a host does: surrounding
// white space trimmed, split at "|" into at most four parts; the core version must be 1,
// the application version protocol_version, the network "tcp" or "unix", and the address
// non-empty.
base::Result<HandshakeInfo> ParseHandshakeLine(std::string_view line, unsigned protocol_version);

}  // namespace pluginhost
