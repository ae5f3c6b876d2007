#pragma once
// Socket connections: FdConn (a Conn over a connected socket, with deadlines), SocketPair,
// TcpListener and DialTcp. TCP connections have Nagle's algorithm off (TCP_NODELAY).
//
// FdConn: Read, Write, Close and the deadline setters may be called from any thread. Reads
// are serialized with each other, as are writes, so one Write's bytes are never interleaved
// with another's. Close shuts the socket down at once, which wakes blocked calls (they fail
// with kErrClosed) and lets the peer see the end; the descriptor itself is closed when the
// last call in progress has left, so it is never reused under a running call.

#include <sys/uio.h>

#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

class FdConn final : public Conn {
 public:
  // Takes a connected socket (or pipe); makes it non-blocking.
  explicit FdConn(UniqueFd fd);
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;
  ~FdConn() override;

  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* data, size_t n) override;
  // Read into the entries of iov[0..count) in order, as one scatter read: at least one byte,
  // at most their total, with Read's waiting, deadline and errors. The entries are left as
  // they were.
  Result<size_t> Readv(const struct iovec* iov, int count);
  // Readv without waiting: only the bytes already there, 0 and no error when there are none.
  Result<size_t> ReadvNow(const struct iovec* iov, int count);
  // Waits until Read would not wait, with Read's deadline and errors.
  Error WaitReadable();
  // Waits until a write would take some bytes, with Write's deadline and errors.
  Error WaitWritable();
  // Writes the bytes of iov[0..count) in order, as few gather writes as the socket takes,
  // serialized with Write. Bounded by deadline (nullopt waits without bound) instead of the
  // connection's write deadline; a passed deadline writes only what fits without waiting.
  // The entries are advanced past the bytes written; the count is in the result.
  Result<size_t> Writev(struct iovec* iov, int count, std::optional<TimePoint> deadline);
  Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Bounds on waiting in Read and Write: a call waiting past its deadline fails with
  // kErrTimeout (a passed deadline fails at once when the call would wait; bytes already
  // there are still read); nullopt waits without bound. A new deadline applies to calls
  // already waiting, and a connection stays usable after a time-out.
  void SetDeadline(std::optional<TimePoint> t);
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);

  // Ends the writing direction only (the peer reads the end of the stream).
  Error CloseWrite();

  // A read that finds nothing there watches the connection for up to d before it sleeps, so
  // data that comes within d is taken without a wake-up; a watch that finds nothing on a
  // machine with no CPU to spare (CpusToSpare) makes the next reads sleep at once, so such a
  // machine is not spun on. Zero, the default, sleeps at once. For a connection with one
  // reader that expects prompt data.
  void SetReadWatch(Duration d);

 private:
  bool Enter();
  void Leave();
  // Waits until fd_ is ready for events, the deadline passes or the connection is closed.
  Error WaitReady(short events, int wake_fd, const std::optional<TimePoint> FdConn::*deadline);
  Result<size_t> ReadvLoop(const struct iovec* iov, int count, bool wait);
  // The read watch, under read_mu_: true once fd_ is readable within it.
  bool WatchReadable();
  // A socket's reads and writes take one lock in the kernel, and a call that finds it held
  // sleeps until the holder is done. Before its system call, a read or write that sees the
  // other direction's call under way watches for it to end for a short while instead.
  void WaitOutOther(const std::atomic<bool>& other) const;
  // Write and Writev: bounded by *deadline, or by the connection's write deadline when null.
  Result<size_t> WriteAll(struct iovec* iov, int count, const std::optional<TimePoint>* deadline);

  UniqueFd fd_;
  UniqueFd read_wake_;   // eventfd: a new read deadline or Close
  UniqueFd write_wake_;  // eventfd: a new write deadline or Close
  bool is_socket_ = true;
  std::string local_;
  std::string remote_;

  std::mutex read_mu_;   // one Read at a time
  std::atomic<int64_t> read_watch_ns_{0};
  int watch_skip_ = 0;  // under read_mu_: reads left that sleep without watching
  std::mutex write_mu_;  // one Write at a time
  std::atomic<bool> in_read_{false};   // a read system call is under way
  std::atomic<bool> in_write_{false};  // a write system call is under way
  std::mutex mu_;        // guards the fields below
  bool closed_ = false;
  int active_ = 0;  // calls using fd_
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
};

// Two connected stream sockets (AF_UNIX), for tests and in-process pipes.
struct SocketPairResult {
  std::shared_ptr<FdConn> a;
  std::shared_ptr<FdConn> b;
  Error err;
};
SocketPairResult SocketPair();

// A listening TCP socket. Accept and Close may be called from any thread; Close wakes a
// blocked Accept, which then fails with kErrClosed.
class TcpListener {
 public:
  // Listens on a numeric host address ("127.0.0.1", "::1") and port; port 0 picks a free one.
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view host, int port);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  Result<std::shared_ptr<FdConn>> Accept();
  Error Close();

  int Port() const { return port_; }
  // "127.0.0.1:PORT" ("[::1]:PORT" for IPv6).
  std::string Addr() const { return addr_; }

 private:
  TcpListener(UniqueFd fd, UniqueFd wake, int port, std::string addr);

  UniqueFd fd_;
  UniqueFd wake_;
  int port_;
  std::string addr_;
  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
};

// Connects to host:port (a name or numeric address), giving up after timeout.
Result<std::shared_ptr<FdConn>> DialTcp(std::string_view host, int port, Duration timeout);

}  // namespace base
