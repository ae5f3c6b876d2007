#pragma once
// Fixtures for the multiplexer's tests, fuzz target and benchmarks: a log writer that keeps
// what it is given, and a raw-frame peer that speaks the protocol by hand over a socket.
// Test code only; not part of the library.

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "skein/config.h"
#include "skein/frame.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace skein::testing {

using namespace std::chrono_literals;

// Entries in a directory, without "." and ".." (threads in /proc/self/task, descriptors in
// /proc/self/fd); -1 when it cannot be read.
inline int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// Keeps everything written to it; tests wait for and look for log lines in it.
class LogCapture : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    cv_.notify_all();
    return base::Error();
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Lines containing needle.
  int Count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(needle);
  }
  // Lines are written by the logger's own thread, a moment after they are logged: waits until
  // at least n lines contain needle (or timeout passes), then counts them.
  int WaitCount(std::string_view needle, int n = 1, base::Duration timeout = 20s) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return CountLocked(needle) >= n; });
    return CountLocked(needle);
  }
  bool WaitFor(std::string_view needle, base::Duration timeout = 20s) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  int CountLocked(std::string_view needle) const {
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos;
         at = text_.find(needle, at + needle.size())) {
      n++;
    }
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// A configuration for tests: no keep-alive, logs kept in log.
inline std::shared_ptr<Config> TestConfig(const std::shared_ptr<LogCapture>& log) {
  auto config = DefaultConfig();
  config->EnableKeepAlive = false;
  config->ConnectionWriteTimeout = 10s;
  config->LogOutput = log;
  return config;
}

struct Frame {
  header hdr;
  std::string body;
};

inline header MakeHeader(MsgType type, uint16_t flags, uint32_t id, uint32_t length) {
  header h;
  h.encode(type, flags, id, length);
  return h;
}

// The bytes of n header-only frames in a row, the i-th being make(i), to send in one write.
template <class Make>
std::string Headers(uint32_t n, Make make) {
  std::string bytes;
  bytes.reserve(size_t{n} * kHeaderSize);
  for (uint32_t i = 0; i < n; i++) {
    header h = make(i);
    bytes.append(reinterpret_cast<const char*>(h.data()), kHeaderSize);
  }
  return bytes;
}

// The test's end of a connection, writing and reading frames byte by byte.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<base::FdConn> conn) : conn_(std::move(conn)) {}

  // False when the bytes could not all be written (the session closed its end).
  bool SendBytes(std::string_view bytes) {
    auto [n, err] = conn_->Write(bytes.data(), bytes.size());
    return !err;
  }
  bool Send(MsgType type, uint16_t flags, uint32_t id, uint32_t length,
            std::string_view body = {}) {
    header h = MakeHeader(type, flags, id, length);
    std::string bytes(reinterpret_cast<const char*>(h.data()), kHeaderSize);
    bytes.append(body);
    return SendBytes(bytes);
  }

  // The next frame, or nothing when none comes within timeout or the connection ends.
  std::optional<Frame> Next(base::Duration timeout = 20s) {
    conn_->SetReadDeadline(base::Clock::now() + timeout);
    Frame f;
    if (base::ReadFull(*conn_, f.hdr.data(), kHeaderSize)) return std::nullopt;
    if (f.hdr.MsgType() == static_cast<uint8_t>(MsgType::Data) && f.hdr.Length() > 0) {
      f.body.resize(f.hdr.Length());
      if (base::ReadFull(*conn_, f.body.data(), f.body.size())) return std::nullopt;
    }
    return f;
  }

  // Sends a ping and returns the frames that arrive before its reply: since the session
  // writes frames in order, everything it wrote before answering is in the list.
  std::vector<Frame> UntilPong(uint32_t pingID = 0x7e57) {
    std::vector<Frame> before;
    EXPECT_TRUE(Send(MsgType::Ping, SYN, 0, pingID));
    for (;;) {
      auto f = Next();
      if (!f) {
        ADD_FAILURE() << "no ping reply";
        return before;
      }
      if (f->hdr.MsgType() == static_cast<uint8_t>(MsgType::Ping) && f->hdr.Flags() == ACK &&
          f->hdr.Length() == pingID) {
        return before;
      }
      before.push_back(std::move(*f));
    }
  }

  // True when the session closes its end within timeout (frames before the end are dropped).
  bool WaitEnd(base::Duration timeout = 20s) {
    auto until = base::Clock::now() + timeout;
    char buf[4096];
    for (;;) {
      conn_->SetReadDeadline(until);
      auto [n, err] = conn_->Read(buf, sizeof buf);
      if (err) return err != base::kErrTimeout;
    }
  }

  base::FdConn& conn() { return *conn_; }

 private:
  std::shared_ptr<base::FdConn> conn_;
};

// A session on one end of a socket pair and a raw peer on the other.
struct RawPair {
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

inline RawPair MakeRawPair(bool client, std::shared_ptr<Config> config) {
  auto pair = base::SocketPair();
  EXPECT_FALSE(pair.err) << pair.err.Text();
  auto [s, err] = client ? Client(pair.a, config) : Server(pair.a, config);
  EXPECT_FALSE(err) << err.Text();
  return RawPair{s, std::make_unique<RawPeer>(pair.b)};
}

// A client and a server session over a socket pair.
struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

inline SessionPair MakeSessionPair(std::shared_ptr<Config> config) {
  auto pair = base::SocketPair();
  EXPECT_FALSE(pair.err) << pair.err.Text();
  auto [c, cerr] = Client(pair.a, config);
  auto [s, serr] = Server(pair.b, config);
  EXPECT_FALSE(cerr) << cerr.Text();
  EXPECT_FALSE(serr) << serr.Text();
  return SessionPair{c, s};
}

}  // namespace skein::testing
