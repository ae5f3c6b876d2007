#pragma once
// Fixtures shared by this folder's tests: two multiplexer sessions over a socket pair, one
// per side, each with its broker running; a connection made by another user.

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "pluginhost/mux_broker.h"
#include "skein/session.h"

namespace pluginhost::testing {

struct BrokerSide {
  std::shared_ptr<skein::Session> session;
  std::shared_ptr<MuxBroker> broker;
  std::thread run;

  void Start(std::shared_ptr<skein::Session> s) {
    session = std::move(s);
    broker = std::make_shared<MuxBroker>(session);
    run = std::thread([b = broker] { b->Run(); });
  }
  void Stop() {
    if (session) session->Close();
    if (run.joinable()) run.join();
    if (broker) broker->Shutdown();
  }
  ~BrokerSide() { Stop(); }
};

struct BrokerPair {
  BrokerSide plugin;  // the server side of the session
  BrokerSide host;    // the client side

  // Without plugin_broker the plugin side's session has no broker loop, so a test can play
  // the broker's peer by hand on it.
  explicit BrokerPair(bool plugin_broker = true) {
    auto pair = base::SocketPair();
    EXPECT_FALSE(pair.err) << pair.err.Text();
    auto [server, serr] = skein::Server(pair.a);
    EXPECT_FALSE(serr) << serr.Text();
    auto [client, cerr] = skein::Client(pair.b);
    EXPECT_FALSE(cerr) << cerr.Text();
    if (plugin_broker) {
      plugin.Start(server);
    } else {
      plugin.session = server;
    }
    host.Start(client);
  }
};

// The entries of a directory (threads in /proc/<pid>/task, descriptors in /proc/<pid>/fd),
// or -1 when it cannot be read.
inline int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Waits until pred() holds, looking every millisecond, at most timeout; returns pred().
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a connection made by another user saw of the server.
enum class StrangerOutcome {
  kClosedUnanswered,  // the server closed it without sending a byte
  kAnswered,          // the server sent something
  kCannotConnect,
  kCannotBecomeUser,  // the test does not run as root
  kHeld,              // the child's own wait ran out: the server neither answered nor closed
};

inline void PrintTo(StrangerOutcome o, std::ostream* os) {
  static const char* const kNames[] = {"closed unanswered", "answered", "cannot connect",
                                       "cannot become the user", "held"};
  *os << kNames[static_cast<int>(o)];
}

// Connects to 127.0.0.1:port from a forked child that has become `uid`, sends what a host
// sends first (a window update opening stream 1), and reports what came back. The child
// holds the connection until the server closes it or answers, at most 20 seconds. Only
// async-signal-safe calls run in the child.
inline StrangerOutcome ConnectAsUser(uid_t uid, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const unsigned char open_stream_1[12] = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
    if (write(fd, open_stream_1, sizeof open_stream_1) < 0) _exit(0);  // already closed
    char b;
    ssize_t n = read(fd, &b, 1);
    if (n > 0) _exit(1);
    _exit(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 4 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return StrangerOutcome::kCannotConnect;
  }
  switch (WEXITSTATUS(status)) {
    case 0: return StrangerOutcome::kClosedUnanswered;
    case 1: return StrangerOutcome::kAnswered;
    case 3: return StrangerOutcome::kCannotBecomeUser;
    case 4: return StrangerOutcome::kHeld;
    default: return StrangerOutcome::kCannotConnect;
  }
}

// The user the owner-check tests connect as.
inline constexpr uid_t kStrangerUid = 65534;

}  // namespace pluginhost::testing
