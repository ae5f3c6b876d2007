/*
 * Gives blocking reads, writes and accepts with deadlines on top of non-blocking descriptors: a
 * call that gets EAGAIN polls its descriptor together with an eventfd, which Close and, on a
 * connection, a deadline change signal. In FdConn, read_mu_ and write_mu_ let one call at a time
 * run in each direction and are taken before mu_, which guards closed_, active_ and the deadlines
 * and is not held during a poll. Calls count themselves in active_, and the descriptor is closed
 * by Close or by the last call to leave after it, so its number cannot be reused under a running
 * system call. Accept, DialTcp and SocketPair all hand out FdConn objects.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/sync.h"

namespace base {

const Error kErrTimeout = Error::New("i/o deadline reached");
const Error kErrClosed = Error::New("use of closed connection");

namespace {

// Non-blocking so that Drain returns at once when the counter is already zero.
UniqueFd NewEventFd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void Wake(int efd) {
  uint64_t one = 1;
  // A full counter (never in practice) still leaves the eventfd readable, which is all a
  // waiter needs.
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

// One read resets the counter to zero however many wakes were added, so several signals cost a
// waiter a single extra round.
void Drain(int efd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(efd, &count, sizeof count);
}

// FdConn depends on EAGAIN: on a blocking descriptor a read would sleep in the kernel, where
// neither the eventfd nor a deadline could reach it.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Turns off the delay that holds back small segments until earlier data is acknowledged. The
// result is ignored, as the connection works without the option too.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Milliseconds for poll until t, rounded up so that a wake-up is never before t; -1 for none.
int PollTimeout(const std::optional<TimePoint>& t) {
  if (!t) return -1;
  auto left = *t - Clock::now();
  if (left <= Duration::zero()) return 0;
  // With 1.2 ms left this gives 2; rounding down would give 1 and wake too early. A wait beyond
  // INT_MAX milliseconds (about 24 days) is cut to that, and PollPair polls again for the rest.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
  }
  return "";
}

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Waits until fd is ready for events or wake_fd is readable, at most until t. Returns false
// when t passed first. drain resets wake_fd for the next wait; an eventfd that only ever
// signals closing is left readable so that every waiter sees it.
bool PollPair(int fd, short events, int wake_fd, const std::optional<TimePoint>& t,
              bool drain = true) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int timeout = PollTimeout(t);
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (t && Clock::now() < *t) continue;  // rounding of the millisecond timeout
      return false;
    }
    // The counter is reset only when it was signalled. The caller learns no more than that
    // something happened and must check its state and try its system call again.
    if (drain && fds[1].revents) Drain(wake_fd);
    return true;
  }
}

using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The stream socket addresses of host:port; where prefixes the error text.
Result<AddrList> Resolve(std::string_view host, int port, int flags, const std::string& where) {
  AddrList none(nullptr, ::freeaddrinfo);
  // Checked before the lookup. Port 0 passes: for a listener it lets the system choose a port.
  if (port < 0 || port > 65535) return {std::move(none), Errorf("{}: invalid port", where)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return {std::move(none), Errorf("{}: {}", where, ::gai_strerror(rc))};
  }
  return {AddrList(res, ::freeaddrinfo), Error()};
}

}  // namespace

FdConn::FdConn(UniqueFd fd)
    : fd_(std::move(fd)), read_wake_(NewEventFd()), write_wake_(NewEventFd()) {
  SetNonBlocking(fd_.get());
  int type = 0;
  socklen_t len = sizeof type;
  // SO_TYPE can be read only from a socket, so failure marks a pipe, file or terminal. These get
  // no shutdown or sendmsg, and their names stay empty.
  is_socket_ = ::getsockopt(fd_.get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  if (is_socket_) {
    local_ = LocalName(fd_.get());
    remote_ = PeerName(fd_.get());
  }
}

FdConn::~FdConn() = default;

// Every Enter that returns true needs one Leave. Until then Close leaves the descriptor open, so
// the caller can use fd_ without holding mu_.
bool FdConn::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void FdConn::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  // Close found calls still active and left the descriptor to them; the last one out closes it.
  if (--active_ == 0 && closed_) fd_.reset();
}

// The member pointer selects the read or the write deadline. The caller must have entered and must
// hold that direction's mutex, since a second waiter on the same eventfd could have its wake-up
// drained by the first.
Error FdConn::WaitReady(short events, int wake_fd,
                        const std::optional<TimePoint> FdConn::*deadline) {
  std::optional<TimePoint> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return kErrClosed;
    // Copied so that mu_ is free during the poll. A deadline set between here and the poll is not
    // missed: its wake stays in the eventfd and ends the poll at once.
    t = this->*deadline;
  }
  if (t && Clock::now() >= *t) return kErrTimeout;
  if (!PollPair(fd_.get(), events, wake_fd, t)) {
    // The deadline may have moved while waiting; the caller's loop looks again.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return kErrClosed;
    if (this->*deadline == t) return kErrTimeout;
  }
  // Success does not promise readiness: a moved deadline or a Close ends the poll in the same way.
  // The read and write loops therefore check closed_ and try again.
  return Error();
}

Result<size_t> FdConn::Read(void* buf, size_t n) {
  iovec iov{buf, n};
  return Readv(&iov, 1);
}

Result<size_t> FdConn::Readv(const struct iovec* iov, int count) {
  return ReadvLoop(iov, count, true);
}

// Does not wait for data, though it still queues on read_mu_ behind a read in progress.
Result<size_t> FdConn::ReadvNow(const struct iovec* iov, int count) {
  return ReadvLoop(iov, count, false);
}

namespace {

// Reads that sleep at once after a watch that found nothing.
constexpr int kWatchBackoff = 15;

}  // namespace

void FdConn::SetReadWatch(Duration d) {
  // Zero or less turns the watch off. The value is atomic, so it can change during a read and
  // counts from the next watch on.
  read_watch_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Polls without sleeping for the set time, which spares a sleep and wake-up when data comes soon.
// True means a read is worth trying; false sends the caller to WaitReady. It needs read_mu_, which
// also guards watch_skip_.
bool FdConn::WatchReadable() {
  int64_t ns = read_watch_ns_.load(std::memory_order_relaxed);
  if (ns <= 0) return false;
  if (watch_skip_ > 0) {
    --watch_skip_;
    return false;
  }
  TimePoint until = Clock::now() + std::chrono::nanoseconds(ns);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A watch that would run past the read deadline is skipped, leaving the exact timing to
    // WaitReady.
    if (closed_ || (read_deadline_ && *read_deadline_ < until)) return false;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  do {
    if (::poll(&p, 1, 0) > 0) return true;
  } while (Clock::now() < until);
  // A fruitless watch burns processor time. Unless there are processors to spare, the next 15
  // calls go straight to sleep, and the 16th watches again.
  watch_skip_ = CpusToSpare() ? 0 : kWatchBackoff;
  return false;
}

namespace {

// How long a call watches for the other direction's system call to end.
constexpr Duration kWaitOut = std::chrono::microseconds(20);

}  // namespace

// Keeps a read and a write on one socket from overlapping in the kernel where a short wait can
// avoid it. Only a hint: after 20 microseconds, or if the flag rises just after the check, the
// call goes ahead anyway, so nothing may rely on exclusion.
void FdConn::WaitOutOther(const std::atomic<bool>& other) const {
  if (!is_socket_ || !other.load(std::memory_order_relaxed)) return;
  WatchUntil(Clock::now() + kWaitOut, [&] { return !other.load(std::memory_order_acquire); });
}

Error FdConn::WaitReadable() {
  std::lock_guard<std::mutex> serial(read_mu_);
  if (!Enter()) return kErrClosed;
  Error err = WatchReadable() ? Error()
                              : WaitReady(POLLIN, read_wake_.get(), &FdConn::read_deadline_);
  Leave();
  return err;
}

Error FdConn::WaitWritable() {
  std::lock_guard<std::mutex> serial(write_mu_);
  if (!Enter()) return kErrClosed;
  Error err = WaitReady(POLLOUT, write_wake_.get(), &FdConn::write_deadline_);
  Leave();
  return err;
}

Result<size_t> FdConn::ReadvLoop(const struct iovec* iov, int count, bool wait) {
  // A leading empty buffer would make a single-buffer read return 0, which the code below takes
  // for the end of the stream.
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  // With no room at all the result is 0 bytes and no error, even on a closed connection, as this
  // comes before Enter.
  if (count == 0) return {0, Error()};
  // The kernel refuses longer arrays. Cutting the list is fine for a read, which may return less
  // than asked.
  count = std::min(count, IOV_MAX);
  std::lock_guard<std::mutex> serial(read_mu_);
  if (!Enter()) return {0, kErrClosed};
  Result<size_t> result;
  bool watched = false;
  for (;;) {
    {
      // Looked at on every round, since a wait may have ended because of Close.
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        result = {0, kErrClosed};
        break;
      }
    }
    WaitOutOther(in_write_);
    in_read_.store(true, std::memory_order_relaxed);
    ssize_t k = count == 1 ? ::read(fd_.get(), iov->iov_base, iov->iov_len)
                           : ::readv(fd_.get(), iov, count);
    in_read_.store(false, std::memory_order_release);
    if (k > 0) {
      result = {static_cast<size_t>(k), Error()};
      break;
    }
    if (k == 0) {
      result = {0, kEOF};
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = {0, Errorf("read: {}", ErrnoText(errno))};
      break;
    }
    // ReadvNow ends here with the result as it was constructed and no kEOF, so "nothing yet"
    // differs from the end of the stream.
    if (!wait) break;
    // At most one watch per call: if the read after it still finds nothing, the call sleeps in
    // WaitReady.
    if (!watched) {
      watched = true;
      if (WatchReadable()) continue;
    }
    if (Error err = WaitReady(POLLIN, read_wake_.get(), &FdConn::read_deadline_)) {
      result = {0, err};
      break;
    }
  }
  Leave();
  return result;
}

Result<size_t> FdConn::Write(const void* data, size_t n) {
  // The cast is harmless because writing only reads the bytes; WriteAll moves the pointer in this
  // local iovec and leaves the data alone.
  iovec iov{const_cast<void*>(data), n};
  return WriteAll(&iov, 1, nullptr);
}

// Uses the given deadline in place of the one from SetWriteDeadline; an empty one means no limit.
// The caller's iovec array is changed as data goes out.
Result<size_t> FdConn::Writev(struct iovec* iov, int count, std::optional<TimePoint> deadline) {
  return WriteAll(iov, count, &deadline);
}

// Writes until every buffer is empty or an error ends it, and returns the bytes sent in either
// case, so a caller can see how far a failed write got. A null deadline pointer selects
// write_deadline_, while a pointer to an empty optional means waiting without limit.
Result<size_t> FdConn::WriteAll(struct iovec* iov, int count,
                                const std::optional<TimePoint>* deadline) {
  std::lock_guard<std::mutex> serial(write_mu_);
  if (!Enter()) return {0, kErrClosed};
  size_t done = 0;
  Error err;
  for (;;) {
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count == 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        err = kErrClosed;
        break;
      }
    }
    // The rest of a longer array goes out in later rounds.
    int batch = std::min(count, IOV_MAX);
    ssize_t k;
    if (is_socket_) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(batch);
      WaitOutOther(in_read_);
      in_write_.store(true, std::memory_order_relaxed);
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE for
      // the process. writev cannot carry such a flag, so sockets take this path.
      k = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      in_write_.store(false, std::memory_order_release);
    } else {
      k = ::writev(fd_.get(), iov, batch);
    }
    if (k >= 0) {
      done += static_cast<size_t>(k);
      // Steps over what was taken. With buffers of 3 and 5 bytes and k = 4, the first is used up
      // and passed, and the second moves on by 1 and keeps 4 for the next round.
      for (auto left = static_cast<size_t>(k); left > 0;) {
        size_t step = std::min(left, iov->iov_len);
        iov->iov_base = static_cast<char*>(iov->iov_base) + step;
        iov->iov_len -= step;
        left -= step;
        if (iov->iov_len == 0) {
          ++iov;
          --count;
        }
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = Errorf("write: {}", ErrnoText(errno));
      break;
    }
    // Both branches wait only after the kernel refused data, so a write that fits at once succeeds
    // even past its deadline. With an explicit deadline, a Close shows up as a wake and is
    // recognised at the top of the loop.
    if (deadline == nullptr) {
      if ((err = WaitReady(POLLOUT, write_wake_.get(), &FdConn::write_deadline_))) break;
    } else if ((*deadline && Clock::now() >= **deadline) ||
               !PollPair(fd_.get(), POLLOUT, write_wake_.get(), *deadline)) {
      err = kErrTimeout;
      break;
    }
  }
  Leave();
  return {done, err};
}

// Does not wait for running calls: it marks the connection, wakes them and returns. Calling it
// again does nothing.
Error FdConn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  // Ends both directions for the peer right away, even when the descriptor itself stays open until
  // the last call leaves.
  if (is_socket_) ::shutdown(fd_.get(), SHUT_RDWR);
  Wake(read_wake_.get());
  Wake(write_wake_.get());
  if (active_ == 0) fd_.reset();
  return Error();
}

// Sends the end of the stream to the peer while reading goes on. Holding mu_ keeps Close from
// closing the descriptor in between.
Error FdConn::CloseWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return kErrClosed;
  if (!is_socket_) return Error::New("close write: not a socket");
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Errorf("close write: {}", ErrnoText(errno));
  return Error();
}

void FdConn::SetDeadline(std::optional<TimePoint> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void FdConn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard<std::mutex> lock(mu_);
  read_deadline_ = t;
  // Makes a waiting read pick up the new deadline, be it earlier, later or none. With nobody
  // waiting the signal stays, and the next wait merely goes round once more.
  Wake(read_wake_.get());
}

void FdConn::SetWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard<std::mutex> lock(mu_);
  write_deadline_ = t;
  Wake(write_wake_.get());
}

// Both ends are Unix stream sockets, so their address texts are empty.
SocketPairResult SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return {nullptr, nullptr, Errorf("socketpair: {}", ErrnoText(errno))};
  }
  return {std::make_shared<FdConn>(UniqueFd(fds[0])), std::make_shared<FdConn>(UniqueFd(fds[1])),
          Error()};
}

TcpListener::TcpListener(UniqueFd fd, UniqueFd wake, int port, std::string addr)
    : fd_(std::move(fd)), wake_(std::move(wake)), port_(port), addr_(std::move(addr)) {}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host, int port) {
  std::string where = fmt::format("listen tcp {}:{}", host, port);
  // AI_NUMERICHOST accepts only a literal address, so listening never waits for a name lookup.
  auto [addrs, err] = Resolve(host, port, AI_NUMERICHOST | AI_PASSIVE, where);
  if (err) return {nullptr, err};
  // Just the first address is used; a successful getaddrinfo returns at least one.
  addrinfo* res = addrs.get();
  UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {nullptr, Errorf("{}: {}", where, ErrnoText(errno))};
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return {nullptr, Errorf("{}: {}", where, ErrnoText(errno))};
  }
  UniqueFd wake = NewEventFd();
  if (!wake) return {nullptr, Errorf("{}: eventfd: {}", where, ErrnoText(errno))};
  // Read back from the socket, because for port 0 the number is known only after bind.
  int bound = PortOf(fd.get());
  std::string addr = LocalName(fd.get());
  return {std::unique_ptr<TcpListener>(
              new TcpListener(std::move(fd), std::move(wake), bound, std::move(addr))),
          Error()};
}

// Several threads may accept at once. Each counts itself in active_, so Close leaves the
// descriptor open until the last of them is out.
Result<std::shared_ptr<FdConn>> TcpListener::Accept() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {nullptr, kErrClosed};
    ++active_;
  }
  Result<std::shared_ptr<FdConn>> result;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        result.err = kErrClosed;
        break;
      }
    }
    // One new connection can wake several waiters. The socket is non-blocking, so those that come
    // too late get EAGAIN and wait again instead of hanging here.
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      SetNoDelay(c);
      result.value = std::make_shared<FdConn>(UniqueFd(c));
      break;
    }
    // A connection reset before it was taken is the client's affair, not the listener's.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.err = Errorf("accept: {}", ErrnoText(errno));
      break;
    }
    // The eventfd is signalled only by Close and is not drained: one waiter resetting it would
    // leave the others asleep.
    PollPair(fd_.get(), POLLIN, wake_.get(), std::nullopt, /*drain=*/false);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (--active_ == 0 && closed_) fd_.reset();
  return result;
}

Error TcpListener::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  Wake(wake_.get());
  if (active_ == 0) fd_.reset();
  return Error();
}

Result<std::shared_ptr<FdConn>> DialTcp(std::string_view host, int port, Duration timeout) {
  std::string where = fmt::format("dial tcp {}:{}", host, port);
  // One deadline covers the whole dial. It is set before the lookup, so time spent there leaves
  // less for connecting.
  TimePoint deadline = DeadlineAfter(timeout);
  auto [addrs, err] = Resolve(host, port, 0, where);
  if (err) return {nullptr, err};
  // Holds the latest failure and is returned when no address works; the first text stands only if
  // the list is empty.
  Error last = Errorf("{}: no address", where);
  for (addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = Errorf("{}: {}", where, ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, PollTimeout(deadline));
      } while ((n < 0 && errno == EINTR) || (n == 0 && Clock::now() < deadline));
      // A timeout ends the dial without trying further addresses, as the shared time is used up.
      if (n == 0) return {nullptr, Errorf("{}: {}", where, kErrTimeout)};
      // The socket turns writable whether the connect worked or failed; SO_ERROR tells which. Its
      // value goes into errno so that an immediate and a delayed failure share the report below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = Errorf("{}: {}", where, ErrnoText(errno));
      continue;
    }
    SetNoDelay(fd.get());
    return {std::make_shared<FdConn>(std::move(fd)), Error()};
  }
  return {nullptr, last};
}

}  // namespace base
