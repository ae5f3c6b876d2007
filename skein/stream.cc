#include "skein/stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "skein/buffered_reader.h"
#include "skein/errors.h"
#include "skein/session.h"

namespace skein {

// Received data not yet read. Allocated on the first data frame at that frame's size and
// grown as needed, so an idle stream holds no buffer at all.
class Stream::recvBuffer {
 public:
  explicit recvBuffer(size_t capacity) : data_(new uint8_t[capacity]), cap_(capacity) {}

  size_t Len() const { return w_ - r_; }

  // Room for n more bytes at the end.
  uint8_t* Reserve(size_t n) {
    if (r_ == w_) r_ = w_ = 0;
    if (cap_ - w_ >= n) return data_.get() + w_;
    size_t len = Len();
    if (len + n <= cap_) {
      std::memmove(data_.get(), data_.get() + r_, len);
    } else {
      size_t capacity = std::max(cap_ * 2, len + n);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
      std::memcpy(bigger.get(), data_.get() + r_, len);
      data_ = std::move(bigger);
      cap_ = capacity;
    }
    r_ = 0;
    w_ = len;
    return data_.get() + w_;
  }
  void Commit(size_t n) { w_ += n; }

  size_t Read(void* dst, size_t n) {
    size_t k = std::min(n, Len());
    std::memcpy(dst, data_.get() + r_, k);
    r_ += k;
    return k;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_;
  size_t r_ = 0;
  size_t w_ = 0;
};

Stream::Stream(skein::Session* session, uint32_t id, streamState state)
    : recvWindow_(kInitialStreamWindow),
      sendWindow_(kInitialStreamWindow),
      id_(id),
      session_(session),
      owner_(session->weak_from_this()),
      addrs_(session->addrs_),
      state_(state) {}

Stream::~Stream() = default;

std::string Stream::LocalAddr() const { return addrs_->local; }
std::string Stream::RemoteAddr() const { return addrs_->remote; }

namespace {

// Bodies shorter than this are made readable whole, as one piece.
constexpr uint32_t kPiecewiseBody = 64 * 1024;

// How long a reader that finds nothing buffered watches for data before it sleeps.
constexpr base::Duration kReadSpin = std::chrono::microseconds(50);
// Reads that sleep at once after a spin that found nothing.
constexpr uint32_t kSpinBackoff = 15;
// How long a reader watches for the receive thread's copy into its buffer to end before it
// sleeps: the copy is one read of what the connection already holds.
constexpr base::Duration kCopyWatch = std::chrono::microseconds(20);

}  // namespace

// ---- wake signals and deadlines ----

void Stream::raiseNotify(bool& flag) {
  if (&flag == &recvNotify_) recvSeq_.fetch_add(1, std::memory_order_release);
  std::lock_guard<std::mutex> lock(notifyLock_);
  flag = true;
}

void Stream::asyncNotify(bool& flag, std::condition_variable& cv) {
  raiseNotify(flag);
  // Outside the lock: the woken thread takes notifyLock_ first thing.
  cv.notify_one();
}

// With the next frame's header already buffered the receive thread has more to do at once, so
// the wake-up's system call is left to the session's waker when that is awake.
void Stream::wakeReader(const bufferedReader& reader) {
  raiseNotify(recvNotify_);
  if (reader.Buffered() < kHeaderSize) {
    session_->endWakeBurst();
  } else if (auto self = weak_from_this().lock(); self && session_->deferWake(std::move(self))) {
    return;
  }
  recvNotifyCv_.notify_one();
}

void Stream::notifyWaiting() {
  asyncNotify(recvNotify_, recvNotifyCv_);
  asyncNotify(sendNotify_, sendNotifyCv_);
}

// A reply that comes within the spin is taken without a sleep and a wake-up on either side.
// Data comes that fast only while the threads that bring it have CPUs of their own: on a
// machine short of CPUs the spin only takes time from them. So a spin that finds nothing
// makes the next kSpinBackoff reads of the stream sleep at once, unless the machine has a CPU
// to spare. Backing off there too would let both ends settle into sleeping: each reply would
// then come too late for the other end's next spin, and every run of reads would be slow.
bool Stream::spinForData(uint64_t seen) {
  uint32_t skip = spinSkip_.load(std::memory_order_relaxed);
  if (skip > 0) {
    spinSkip_.store(skip - 1, std::memory_order_relaxed);
    return false;
  }
  int64_t ns = readDeadline_.load();
  auto until = base::Clock::now() + kReadSpin;
  if (ns != 0 && base::TimePoint{base::Duration(ns)} < until) return false;
  if (base::WatchUntil(until, [&] { return recvSeq_.load(std::memory_order_acquire) != seen; })) {
    return true;
  }
  spinSkip_.store(base::CpusToSpare() ? 0 : kSpinBackoff, std::memory_order_relaxed);
  return false;
}

bool Stream::waitNotify(bool& flag, std::condition_variable& cv,
                        const std::atomic<int64_t>& deadline) {
  std::unique_lock<std::mutex> lock(notifyLock_);
  for (;;) {
    if (flag) {
      flag = false;
      return true;
    }
    int64_t ns = deadline.load();
    if (ns == 0) {
      cv.wait(lock);
      continue;
    }
    base::TimePoint t{base::Duration(ns)};
    if (base::Clock::now() >= t) return false;
    cv.wait_until(lock, t);
  }
}

base::Error Stream::SetDeadline(base::TimePoint t) {
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// A waiting call re-reads its deadline when woken.
base::Error Stream::SetReadDeadline(base::TimePoint t) {
  readDeadline_.store(t.time_since_epoch().count());
  asyncNotify(recvNotify_, recvNotifyCv_);
  return base::Error();
}

base::Error Stream::SetWriteDeadline(base::TimePoint t) {
  writeDeadline_.store(t.time_since_epoch().count());
  asyncNotify(sendNotify_, sendNotifyCv_);
  return base::Error();
}

// ---- flags ----

uint16_t Stream::sendFlags() {
  std::lock_guard<std::mutex> lock(stateLock_);
  switch (state_) {
    case streamState::Init:
      state_ = streamState::SynSent;
      return SYN;
    case streamState::SynReceived:
      state_ = streamState::Established;
      return ACK;
    default:
      return 0;
  }
}

base::Error Stream::processFlags(uint16_t flags) {
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (flags & ACK) {
      if (state_ == streamState::SynSent) state_ = streamState::Established;
      session_->establishStream(id_);
    }
    if (flags & FIN) {
      switch (state_) {
        case streamState::SynSent:
        case streamState::SynReceived:
        case streamState::Established:
          state_ = streamState::RemoteClosed;
          notifyWaiting();
          break;
        case streamState::LocalClosed:
          state_ = streamState::Closed;
          finished = true;
          notifyWaiting();
          break;
        default:
          session_->logger_.TryPrintf("[ERR] skein: unexpected FIN flag in state {}",
                                   static_cast<int>(state_));
          return kErrUnexpectedFlag;
      }
    }
    if (flags & RST) {
      state_ = streamState::Reset;
      finished = true;
      notifyWaiting();
    }
  }
  if (finished) session_->closeStream(id_, this);
  return base::Error();
}

// ---- receiving ----

// A grant that would take the window past what 32 bits hold is the peer's fault: wrapping
// would leave the writer with a tiny or empty window and stall the stream for good.
base::Error Stream::incrSendWindow(const header& hdr, uint16_t flags) {
  if (auto err = processFlags(flags)) return err;
  uint32_t delta = hdr.Length();
  uint32_t window = sendWindow_.load();
  do {
    if (delta > UINT32_MAX - window) {
      session_->logger_.TryPrintf(
          "[ERR] skein: send window overflow (stream: {}, window: {}, update: {})", id_, window,
          delta);
      return kErrSendWindowOverflow;
    }
  } while (!sendWindow_.compare_exchange_weak(window, window + delta));
  asyncNotify(sendNotify_, sendNotifyCv_);
  return base::Error();
}

// The body is buffered before the flags take effect: a FIN (or RST) riding on a data frame
// must not let a waiting reader see the end before the data that came with it.
//
// The body goes straight from the connection into the receive buffer, and in a large frame
// each piece the connection gives counts as received (and can be read) at once rather than
// when the whole frame is in: a reader then takes the first half of a frame, and grants the
// window back, while the second half is still arriving, so the peer need not stop for a whole
// frame's round trip. recvLock_ is not held while waiting on the connection; the space being
// filled lies past the buffered bytes, which is all a reader touches, and the buffer is
// neither moved nor given back while filling_ is set.
//
// A reader waiting with a buffer of its own and nothing buffered (landing_) is given the
// bytes straight into that buffer, which saves copying them through the receive buffer. Only
// bytes the connection already has are read into it, so a reader whose deadline passes or
// whose stream ends waits at most for one copy before its buffer is its own again.
base::Error Stream::readData(const header& hdr, uint16_t flags, bufferedReader& reader) {
  uint32_t length = hdr.Length();
  if (length > 0) {
    uint32_t window = recvWindow_.load();
    if (window < length) {
      session_->logger_.TryPrintf(
          "[ERR] skein: receive window exceeded (stream: {}, remain: {}, recv: {})", id_, window,
          length);
      return kErrRecvWindowExceeded;
    }
    const uint32_t max = session_->config_.MaxStreamWindowSize;
    uint8_t* dst = nullptr;  // where the receive buffer takes the rest of the frame
    size_t got = 0;
    base::Error err;
    while (got < length) {
      size_t want = length - got;
      if (landing* zone = claimLanding(want, reader)) {
        size_t room = std::min(zone->cap - zone->got, want);
        auto [k, rerr] = reader.ReadNow(zone->dst + zone->got, room, got);
        bool full;
        {
          auto lock = base::LockSoon(recvLock_);
          zone->busy = false;
          zone->got += k;
          full = zone->got == zone->cap;
          recvWindow_.fetch_sub(static_cast<uint32_t>(k));
          recvSeq_.fetch_add(1, std::memory_order_release);
        }
        landedCv_.notify_all();
        if (rerr) {
          err = rerr;
          break;
        }
        got += k;
        if (k == 0) {
          // Nothing there yet: wait for more without holding the reader's buffer.
          if (auto werr = reader.WaitReadable()) {
            err = werr;
            break;
          }
        } else if (got < length && (full || max - std::min(recvWindow_.load(), max) >= max / 2)) {
          wakeReader(reader);
        }
        continue;
      }
      if (dst == nullptr) {
        auto lock = base::LockSoon(recvLock_);
        if (!recvBuf_) recvBuf_ = std::make_unique<recvBuffer>(want);
        dst = recvBuf_->Reserve(want);
        filling_ = true;
      }
      size_t k = want;
      if (length < kPiecewiseBody) {
        err = reader.ReadFull(dst, k);
      } else {
        auto some = reader.ReadSome(dst, k, got);
        k = some.value;
        err = some.err;
      }
      if (err) break;
      {
        // A reader that sees these bytes must also see them counted against the window, or
        // its grant after reading the last of them would fall short.
        auto lock = base::LockSoon(recvLock_);
        recvBuf_->Commit(k);
        recvWindow_.fetch_sub(static_cast<uint32_t>(k));
        recvSeq_.fetch_add(1, std::memory_order_release);
      }
      dst += k;
      got += k;
      // A piece before the frame's end wakes the reader only when reading now would grant
      // the peer window (so the peer need not wait for the rest of the frame); otherwise the
      // reader is woken once, for the whole frame.
      if (got < length && max - std::min(recvWindow_.load(), max) >= max / 2) {
        wakeReader(reader);
      }
    }
    if (dst != nullptr) {
      auto lock = base::LockSoon(recvLock_);
      filling_ = false;
    }
    if (err) {
      // A read cut off by this side's own Close is no failure worth a line.
      if (!session_->shutdownFired()) {
        session_->logger_.TryPrintf("[ERR] skein: Failed to read stream data: {}", err);
      }
      return err;
    }
  }
  if (auto err = processFlags(flags)) return err;
  if (length > 0) wakeReader(reader);
  return base::Error();
}

// The waiting reader's buffer, marked busy, when the next piece of a frame can go into it:
// nothing is buffered before it, and it has room for the whole piece or for at least a read
// buffer's worth (a smaller one is better served from the receive buffer).
Stream::landing* Stream::claimLanding(size_t want, const bufferedReader& reader) {
  if (!reader.CanReadNow()) return nullptr;
  auto lock = base::LockSoon(recvLock_);
  landing* zone = landing_;
  if (zone == nullptr || zone->busy || (recvBuf_ && recvBuf_->Len() > 0)) return nullptr;
  size_t room = zone->cap - zone->got;
  if (room < std::min(want, kReadBufferSize)) return nullptr;
  zone->busy = true;
  return zone;
}

void Stream::forceClose() {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state_ = streamState::Closed;
  }
  notifyWaiting();
}

void Stream::Shrink() {
  auto lock = base::LockSoon(recvLock_);
  if (recvBuf_ && recvBuf_->Len() == 0 && !filling_) recvBuf_.reset();
}

// ---- granting window ----

base::Error Stream::sendWindowUpdate() {
  auto session = owner_.lock();
  if (!session) return kErrSessionShutdown;
  std::lock_guard<std::mutex> lock(controlHdrLock_);

  uint32_t max = session->config_.MaxStreamWindowSize;
  uint32_t window = recvWindow_.load();
  uint32_t delta = max - std::min(window, max);
  // Window is granted for data received, read or not. Unread data plus what the peer may
  // still send is held to two windows, so a reader that takes a byte at a time cannot make
  // the buffer grow without end.
  size_t buffered;
  {
    auto rlock = base::LockSoon(recvLock_);
    buffered = recvBuf_ ? recvBuf_->Len() : 0;
  }
  uint64_t limit = 2 * uint64_t{max};
  uint64_t committed = buffered + uint64_t{window};
  delta = committed >= limit ? 0 : static_cast<uint32_t>(std::min<uint64_t>(delta, limit - committed));

  uint16_t flags = sendFlags();
  if (delta < max / 2 && flags == 0) return base::Error();

  recvWindow_.fetch_add(delta);
  header hdr;
  hdr.encode(MsgType::WindowUpdate, flags, id_, delta);
  return session->waitForSendErr(hdr, nullptr, 0);
}

// ---- reading ----

base::Result<size_t> Stream::Read(void* buf, size_t n) {
  // Whatever the outcome, another blocked reader gets to look again.
  struct Rewake {
    Stream* s;
    ~Rewake() { s->asyncNotify(s->recvNotify_, s->recvNotifyCv_); }
  } rewake{this};
  // This call's buffer, offered to the receive thread while nothing is buffered. It is taken
  // back on every way out; bytes that came into it are the result, whatever else happened.
  landing zone{static_cast<uint8_t*>(buf), n};
  bool offered = false;
  auto finish = [&](base::Error err) -> base::Result<size_t> {
    if (offered && withdrawLanding(zone) > 0) return {zone.got, sendWindowUpdate()};
    return {0, err};
  };

  bool spun = false;
  for (;;) {
    uint64_t seen = recvSeq_.load(std::memory_order_acquire);
    bool reset = false;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      switch (state_) {
        case streamState::LocalClosed:
        case streamState::RemoteClosed:
        case streamState::Closed: {
          auto rlock = base::LockSoon(recvLock_);
          if (!zone.busy && zone.got == 0 && (!recvBuf_ || recvBuf_->Len() == 0)) {
            if (landing_ == &zone) landing_ = nullptr;
            return {0, base::kEOF};
          }
          break;
        }
        case streamState::Reset:
          reset = true;
          break;
        default:
          break;
      }
    }
    if (reset) {
      if (offered) withdrawLanding(zone);
      return {0, kErrConnectionReset};
    }

    bool buffered = false;
    size_t k = 0;
    {
      auto rlock = base::LockSoon(recvLock_);
      if (zone.busy) {
        rlock.unlock();
        base::WatchUntil(base::Clock::now() + kCopyWatch, [&] { return !zone.busy.load(); });
        rlock = base::LockSoon(recvLock_);
      }
      landedCv_.wait(rlock, [&] { return !zone.busy; });
      if (zone.got > 0) {
        landing_ = nullptr;
        buffered = true;
        k = zone.got;
      } else if (recvBuf_ && recvBuf_->Len() > 0) {
        if (landing_ == &zone) landing_ = nullptr;
        offered = false;
        buffered = true;
        k = recvBuf_->Read(buf, n);
      } else if (!offered && n > 0 && landing_ == nullptr) {
        landing_ = &zone;
        offered = true;
      }
    }
    // The bytes count as read even when granting more window fails.
    if (buffered) return {k, sendWindowUpdate()};

    if (!spun) {
      spun = true;
      if (spinForData(seen)) continue;
    }
    if (!waitNotify(recvNotify_, recvNotifyCv_, readDeadline_)) return finish(kErrTimeout);
  }
}

// Takes the reader's buffer back from the receive thread, waiting out a copy into it that is
// under way; returns the bytes it holds.
size_t Stream::withdrawLanding(landing& zone) {
  auto lock = base::LockSoon(recvLock_);
  landedCv_.wait(lock, [&] { return !zone.busy; });
  if (landing_ == &zone) landing_ = nullptr;
  return zone.got;
}

// ---- writing ----

base::Result<size_t> Stream::Write(const void* data, size_t n) {
  std::lock_guard<std::mutex> lock(sendLock_);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t total = 0;
  while (total < n) {
    auto [k, err] = write(p + total, n - total);
    total += k;
    if (err) return {total, err};
  }
  return {total, base::Error()};
}

base::Result<size_t> Stream::write(const uint8_t* data, size_t n) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      if (state_ == streamState::LocalClosed || state_ == streamState::Closed) {
        return {0, kErrStreamClosed};
      }
      if (state_ == streamState::Reset) return {0, kErrConnectionReset};
    }
    uint32_t window = sendWindow_.load();
    if (window == 0) {
      if (!waitNotify(sendNotify_, sendNotifyCv_, writeDeadline_)) return {0, kErrTimeout};
      continue;
    }
    auto session = owner_.lock();
    if (!session) return {0, kErrStreamClosed};

    uint16_t flags = sendFlags();
    auto k = static_cast<uint32_t>(std::min<size_t>(window, n));
    header hdr;
    hdr.encode(MsgType::Data, flags, id_, k);
    if (auto err = session->waitForSendErr(hdr, data, k)) return {0, err};
    sendWindow_.fetch_sub(k);
    return {k, base::Error()};
  }
}

// ---- closing ----

base::Error Stream::sendClose() {
  auto session = owner_.lock();
  if (!session) return kErrSessionShutdown;
  std::lock_guard<std::mutex> lock(controlHdrLock_);
  header hdr;
  hdr.encode(MsgType::WindowUpdate, static_cast<uint16_t>(sendFlags() | FIN), id_, 0);
  return session->waitForSendErr(hdr, nullptr, 0);
}

base::Error Stream::Close() {
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    switch (state_) {
      case streamState::SynSent:
      case streamState::SynReceived:
      case streamState::Established:
        state_ = streamState::LocalClosed;
        break;
      case streamState::RemoteClosed:
        state_ = streamState::Closed;
        finished = true;
        break;
      default:
        return base::Error();
    }
  }
  sendClose();
  notifyWaiting();
  if (finished) {
    if (auto session = owner_.lock()) session->closeStream(id_, this);
  }
  return base::Error();
}

}  // namespace skein
