#pragma once
// PeerOwner: the user that owns the other end of an accepted loopback TCP connection, found
// before anything is read from it, so that a plugin serves only its own user (and root).
//
// The owner is the user that created the connecting socket. It is asked of the kernel's
// socket diagnostics (a NETLINK_SOCK_DIAG inet_diag request for the connecting socket's
// four-tuple); where those are not available, the tables /proc/net/tcp and /proc/net/tcp6
// are searched for the same four-tuple. A peer socket that no process holds any more (its
// owner connected and closed already) has no owner to report: that is kErrPeerGone.
//
// Thread-safe: each call opens what it needs and closes it before returning.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pluginhost {

// One end of a TCP connection. IPv4 addresses are held as IPv4-mapped IPv6 addresses, so an
// IPv4 peer that connected from an IPv6 socket compares equal.
struct TcpEndpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  bool IsV4() const;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// Parses "127.0.0.1:1234" or "[::1]:1234".
base::Result<TcpEndpoint> ParseTcpEndpoint(std::string_view text);

// The peer socket is no longer held by any process.
extern const base::Error kErrPeerGone;

// The owner of the socket at `peer` that is connected to `local` (the accepting side's own
// address). Fails when neither source knows the connection.
base::Result<uid_t> PeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer);

// The two sources on their own, for tests.
base::Result<uid_t> PeerOwnerFromSockDiag(const TcpEndpoint& local, const TcpEndpoint& peer);
base::Result<uid_t> PeerOwnerFromProc(const TcpEndpoint& local, const TcpEndpoint& peer);

// Searches one table in the form of /proc/net/tcp (or tcp6) for the socket whose own address
// is `peer` and whose remote address is `local`.
base::Result<uid_t> PeerOwnerInTable(std::string_view table, const TcpEndpoint& local,
                                     const TcpEndpoint& peer);

}  // namespace pluginhost
