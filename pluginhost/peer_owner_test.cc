#include "pluginhost/peer_owner.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/net.h"
#include "pluginhost/test_util.h"

namespace pluginhost {
namespace {

using testing::kStrangerUid;

TEST(PeerOwnerTest, ParsesEndpoints) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    uint16_t port;
  };
  const Case kCases[] = {
      {"127.0.0.1:8080", true, true, 8080},  {"[::1]:443", true, false, 443},
      {"[::ffff:127.0.0.1]:5", true, true, 5}, {"127.0.0.1:65535", true, true, 65535},
      {"127.0.0.1:65536", false, false, 0},  {"127.0.0.1", false, false, 0},
      {"::1:80", false, false, 0},           {"localhost:80", false, false, 0},
      {"127.0.0.1:8a", false, false, 0},     {"", false, false, 0},
  };
  for (const auto& c : kCases) {
    auto [ep, err] = ParseTcpEndpoint(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Text();
    if (!c.ok || err) continue;
    EXPECT_EQ(ep.IsV4(), c.v4) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
  }
  // An IPv4 peer seen through an IPv6 socket is the same endpoint.
  EXPECT_EQ(ParseTcpEndpoint("[::ffff:127.0.0.1]:5").value, ParseTcpEndpoint("127.0.0.1:5").value);
}

// Rows as the kernel prints them: the connecting socket 127.0.0.1:40000 -> 127.0.0.1:8080
// owned by 1000, a socket of another connection, an orphaned one, and an IPv6 socket
// connected through an IPv4-mapped address.
constexpr char kTcpTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "31310 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  2000        0 "
    "40001 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "40000 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:9C42 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 "
    "0 3 0000000000000000\n";
constexpr char kTcp6Table[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  3000        0 40003 1 0000000000000000 20 4 30 10 "
    "-1\n";

TEST(PeerOwnerTest, FindsTheConnectingSocketInTables) {
  // The byte order of the words in the tables is the machine's: this fixture is written for
  // a little-endian machine.
  if (htonl(1) == 1) GTEST_SKIP() << "fixture is little-endian";
  const TcpEndpoint server = ParseTcpEndpoint("127.0.0.1:8080").value;
  auto peer = [](int port) { return ParseTcpEndpoint("127.0.0.1:" + std::to_string(port)).value; };
  struct Case {
    const char* table;
    int peer_port;
    uid_t want;
    const char* error;  // empty when the owner is found
  };
  const Case kCases[] = {
      {kTcpTable, 40000, 1000, ""},
      {kTcpTable, 40001, 2000, ""},
      {kTcpTable, 40002, 0, "the connecting socket has been closed"},
      {kTcpTable, 40003, 0, "no such connection in the socket table"},
      // The listening socket's row names no remote and matches nothing.
      {kTcpTable, 8080, 0, "no such connection in the socket table"},
      {kTcp6Table, 40003, 3000, ""},
      {"", 40000, 0, "no such connection in the socket table"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.peer_port);
    auto [uid, err] = PeerOwnerInTable(c.table, server, peer(c.peer_port));
    EXPECT_EQ(err.Text(), c.error);
    if (!err) {
      EXPECT_EQ(uid, c.want);
    }
  }
  // The same four-tuple the other way round is the server's own socket, not the peer's.
  EXPECT_TRUE(PeerOwnerInTable(kTcpTable, peer(40000), server).err);
}

// A socket connected to a listener of this process from a forked child running as `uid`.
// The child holds it until Release; the parent's end is `accepted`.
class ChildConnection {
 public:
  ChildConnection(uid_t uid, base::TcpListener& listener) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(listener.Port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
      char b = 1;
      if (write(ready[1], &b, 1) != 1) _exit(2);
      (void)!read(release[0], &b, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char b;
    ok_ = pid_ > 0 && read(ready[0], &b, 1) == 1;
    close(ready[0]);
    if (ok_) accepted = listener.Accept().value;
    ok_ = ok_ && accepted != nullptr;
  }
  ~ChildConnection() { Release(); }

  bool ok() const { return ok_; }
  // Lets the child close its socket and end; returns once it has.
  void Release() {
    if (release_ >= 0) close(std::exchange(release_, -1));
    if (pid_ > 0) waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

  std::shared_ptr<base::FdConn> accepted;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

// Both sources name the user that made the connecting socket, and neither names anyone once
// that user has closed it.
TEST(PeerOwnerTest, NamesTheOwnerOfARealConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto [listener, lerr] = base::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(lerr) << lerr.Text();
  using Source = std::function<base::Result<uid_t>(const TcpEndpoint&, const TcpEndpoint&)>;
  const std::pair<const char*, Source> kSources[] = {
      {"sock_diag", PeerOwnerFromSockDiag}, {"proc", PeerOwnerFromProc}, {"either", PeerOwner}};
  for (uid_t uid : {uid_t{0}, kStrangerUid}) {
    ChildConnection child(uid, *listener);
    ASSERT_TRUE(child.ok());
    auto local = ParseTcpEndpoint(child.accepted->LocalAddr()).value;
    auto peer = ParseTcpEndpoint(child.accepted->RemoteAddr()).value;
    for (const auto& [name, source] : kSources) {
      auto [owner, err] = source(local, peer);
      EXPECT_FALSE(err) << name << ": " << err.Text();
      EXPECT_EQ(owner, uid) << name;
    }
    child.Release();
    for (const auto& [name, source] : kSources) {
      auto [owner, err] = source(local, peer);
      EXPECT_EQ(err, kErrPeerGone) << name << ": " << err.Text() << ", owner " << owner;
    }
  }
}

}  // namespace
}  // namespace pluginhost
