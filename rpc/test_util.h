#pragma once
// Helpers for the tests of this folder: hex text <-> bytes (byte vectors are written in
// hex), a server serving one end of a socket pair on a thread of its own, and a child process
// that cannot start threads.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/net.h"
#include "base/sync.h"
#include "rpc/server.h"

namespace rpc::testing {

inline std::string Unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Serves `server` on one end of a socket pair on its own thread; the test talks on the other
// end (`peer`). The destructor closes the peer and joins the serving thread.
class ServedPair {
 public:
  explicit ServedPair(rpc::Server& server) {
    auto pair = base::SocketPair();
    EXPECT_FALSE(pair.err) << pair.err.Text();
    served = pair.a;
    peer = pair.b;
    thread_ = std::thread([this, &server] {
      server.ServeConn(served);
      returned.Close();
    });
  }
  ServedPair(const ServedPair&) = delete;
  ServedPair& operator=(const ServedPair&) = delete;
  ~ServedPair() {
    peer->Close();
    thread_.join();
  }

  std::shared_ptr<base::FdConn> served;
  std::shared_ptr<base::FdConn> peer;
  base::Signal returned;  // closed when ServeConn has returned

 private:
  std::thread thread_;
};

// Starts fn in a child process whose user may start no further thread or process (root first
// becomes an unprivileged user, since the limit does not bind root); fn's result is the
// child's exit status. Returns the child's pid (negative when fork failed).
inline pid_t ForkWithoutThreads(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
  rlimit lim{0, 0};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(101);
  // Nothing may leave the child's function: the test framework would go on running the
  // remaining tests in the child.
  try {
    _exit(fn());
  } catch (...) {
    _exit(102);
  }
}

// The child's exit status (102: an exception left it), or 1000 + the signal that ended it.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace rpc::testing
