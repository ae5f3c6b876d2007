/*
 * Looks up the uid behind a connection's remote end by finding the socket whose source is the peer
 * and whose destination is the local address. PeerOwner asks the kernel over netlink first and
 * falls back to parsing the proc tables. Both paths share TcpEndpoint, which holds address bytes
 * in network order with IPv4 in mapped form, so parsed text, table rows and netlink fields can be
 * compared or copied bytewise. The port is kept in host order and converted just for the netlink
 * request.
 */
#include "pluginhost/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/fd.h"

namespace pluginhost {

const base::Error kErrPeerGone = base::Error::New("the connecting socket has been closed");

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// How long the kernel may take to answer a diagnostics request.
constexpr int kSockDiagTimeoutMs = 1000;

// At most eight digits, so the shifts lose no bits. Signs, spaces and a 0x prefix are rejected,
// and *out is left alone on failure.
bool ParseHexU32(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// An address as the tables print it: "0100007F:1F90" (IPv4) or 32 hex digits and the port
// (IPv6). Each group of 8 digits is one 32-bit word of the address in the machine's own byte
// order, the port is in host order.
bool ParseTableEndpoint(std::string_view text, TcpEndpoint* out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, colon);
  uint32_t port = 0;
  if (!ParseHexU32(text.substr(colon + 1), &port) || port > 0xffff) return false;
  TcpEndpoint ep;
  if (addr.size() == 8) {
    uint32_t word = 0;
    if (!ParseHexU32(addr, &word)) return false;
    std::memcpy(ep.addr.data(), kV4MappedPrefix, sizeof kV4MappedPrefix);
    // The table prints the word as a native integer, so copying its bytes back restores network
    // order. On a little-endian machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(ep.addr.data() + 12, &word, 4);
  } else if (addr.size() == 32) {
    for (int i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!ParseHexU32(addr.substr(static_cast<size_t>(i) * 8, 8), &word)) return false;
      std::memcpy(ep.addr.data() + i * 4, &word, 4);
    }
  } else {
    return false;
  }
  ep.port = static_cast<uint16_t>(port);
  *out = ep;
  return true;
}

base::Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {"", base::Errorf("{}: {}", path, base::ErrnoText(errno))};
  std::stringstream text;
  text << in.rdbuf();
  return {text.str(), base::Error()};
}

// For IPv4 this fills out[0] from the last four mapped bytes and leaves out[1] to out[3] as they
// were, so the caller must pass a zeroed request.
void FillDiagAddr(const TcpEndpoint& ep, bool v4, __be32 out[4]) {
  if (v4) {
    std::memcpy(&out[0], ep.addr.data() + 12, 4);
  } else {
    std::memcpy(out, ep.addr.data(), 16);
  }
}

}  // namespace

bool TcpEndpoint::IsV4() const {
  return std::memcmp(addr.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0;
}

// Splits at the last colon because an IPv6 host has colons of its own; brackets then pick the
// family. "::1:80" gives the host "::1", which lacks brackets, goes to the IPv4 parser and fails.
// Host names fail too, since inet_pton takes numeric addresses only.
base::Result<TcpEndpoint> ParseTcpEndpoint(std::string_view text) {
  auto bad = [&] { return base::Result<TcpEndpoint>{{}, base::Errorf("bad address \"{}\"", text)}; };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  // Five digits keep the value at 99999 or below, so the range check after the loop sees the real
  // number and not a wrapped one.
  if (port_text.empty() || port_text.size() > 5) return bad();
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 0xffff) return bad();
  TcpEndpoint ep;
  ep.port = static_cast<uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), ep.addr.data()) != 1) return bad();
  } else {
    std::memcpy(ep.addr.data(), kV4MappedPrefix, sizeof kV4MappedPrefix);
    if (inet_pton(AF_INET, host.c_str(), ep.addr.data() + 12) != 1) return bad();
  }
  return {ep, base::Error()};
}

// The first matching row decides. Short rows and rows with unreadable addresses are skipped, but
// an unreadable uid in the matching row ends the search with an error.
base::Result<uid_t> PeerOwnerInTable(std::string_view table, const TcpEndpoint& local,
                                     const TcpEndpoint& peer) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, own, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The two queue sizes are joined by a colon, as are the timer's two values, so uid is the
    // eighth token and inode the tenth although the title line has more names.
    if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    TcpEndpoint own_ep, remote_ep;
    if (!ParseTableEndpoint(own, &own_ep) || !ParseTableEndpoint(remote, &remote_ep)) continue;
    // A row's own address must be the peer. On loopback the accepting socket is listed too, with
    // the pair reversed, and matching that row would report the server's user.
    if (own_ep != peer || remote_ep != local) continue;
    // Tested before the uid is read: a row without an inode can show uid 0, which would pass for
    // root.
    if (inode == "0") return {0, kErrPeerGone};
    char* end = nullptr;
    // strtoul leaves errno untouched on success, so an old value would look like a range error.
    errno = 0;
    unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (errno != 0 || end == uid.c_str() || *end != '\0') {
      return {0, base::Errorf("bad owner \"{}\" in the socket table", uid)};
    }
    return {static_cast<uid_t>(owner), base::Error()};
  }
  return {0, base::Error::New("no such connection in the socket table")};
}

// A miss in the IPv4 table moves on to tcp6, where an IPv4 peer that connected from an IPv6 socket
// is listed in mapped form. If nothing is found, the error is that of the last table tried.
base::Result<uid_t> PeerOwnerFromProc(const TcpEndpoint& local, const TcpEndpoint& peer) {
  base::Error last;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // An IPv6 peer never appears in the IPv4 table.
    if (!peer.IsV4() && std::string_view(path) == "/proc/net/tcp") continue;
    auto [text, err] = ReadFile(path);
    if (err) {
      last = err;
      continue;
    }
    auto found = PeerOwnerInTable(text, local, peer);
    if (!found.err || found.err == kErrPeerGone) return found;
    last = base::Errorf("{}: {}", path, found.err);
  }
  return {0, last};
}

base::Result<uid_t> PeerOwnerFromSockDiag(const TcpEndpoint& local, const TcpEndpoint& peer) {
  base::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return {0, base::Errorf("sock_diag: socket: {}", base::ErrnoText(errno))};
  // Splits milliseconds into seconds and microseconds: 1000 gives 1 and 0. Without a limit, recv
  // could block the caller indefinitely; on expiry it fails with EAGAIN, which is returned as a
  // receive error.
  timeval tv{kSockDiagTimeoutMs / 1000, (kSockDiagTimeoutMs % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const bool v4 = peer.IsV4();
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The socket asked about is the peer's: its own address is the source.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  FillDiagAddr(peer, v4, msg.req.id.idiag_src);
  FillDiagAddr(local, v4, msg.req.id.idiag_dst);
  // The socket's cookie is not known here, and this value tells the kernel not to compare it.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return {0, base::Errorf("sock_diag: send: {}", base::ErrnoText(errno))};
  }
  // Aligned because the received bytes are read in place as message headers.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, base::Errorf("sock_diag: receive: {}", base::ErrnoText(errno))};
    }
    const size_t got = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= got;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      // A length below the header size or past the received bytes ends the walk and leads to
      // another recv. Without this check a zero length would keep off from advancing.
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > got) break;
      // Advances before the checks below so that their continue moves to the next message.
      // Messages start on 4-byte boundaries: a length of 37 moves off by 40.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) {
          return {0, base::Error::New("sock_diag: short error reply")};
        }
        // The kernel reports a negated errno, so -2 becomes 2, ENOENT.
        return {0, base::Errorf("sock_diag: {}", base::ErrnoText(-e->error))};
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        return {0, base::Error::New("sock_diag: no such connection")};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {0, base::Error::New("sock_diag: short reply")};
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // As in the tables, inode 0 means that no file holds the socket, so its uid is not reported.
      if (d->idiag_inode == 0) return {0, kErrPeerGone};
      return {static_cast<uid_t>(d->idiag_uid), base::Error()};
    }
  }
}

// kErrPeerGone counts as an answer, so it ends the lookup just as a uid does. Any other netlink
// failure leads to the tables, and if they fail too the result carries both errors.
base::Result<uid_t> PeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer) {
  auto diag = PeerOwnerFromSockDiag(local, peer);
  if (!diag.err || diag.err == kErrPeerGone) return diag;
  auto proc = PeerOwnerFromProc(local, peer);
  if (!proc.err || proc.err == kErrPeerGone) return proc;
  return {0, base::Errorf("{}; {}", diag.err, proc.err)};
}

}  // namespace pluginhost
