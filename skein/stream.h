#pragma once
// A Stream is one ordered, reliable, flow-controlled byte stream inside a Session. It behaves
// like a network connection: Read, Write, Close (a half-close: the peer may still send),
// deadlines and addresses.
//
// Ownership: streams are shared between the session's stream table and the user; a stream
// stays usable as an object after its session has gone (reads then report end-of-file and
// writes "stream closed"). Read, Write, Close and the setters may be called from any thread;
// one Write runs at a time (later ones wait), and bytes of one Write are never interleaved with
// another's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"
#include "skein/frame.h"

namespace skein {

class Session;
class bufferedReader;
struct sessionAddrs;

enum class streamState : int {
  Init = 0,
  SynSent = 1,
  SynReceived = 2,
  Established = 3,
  LocalClosed = 4,
  RemoteClosed = 5,
  Closed = 6,
  Reset = 7,
};

class Stream : public base::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  // Reads buffered data, waiting for some while the stream is open. kEOF once either side
  // has closed and nothing is buffered; kErrConnectionReset after a reset; kErrTimeout past
  // the read deadline. Reading data grants the peer more window; when sending that grant
  // fails, the bytes read are returned together with the error.
  base::Result<size_t> Read(void* buf, size_t n) override;
  // Sends all n bytes as data frames no larger than the peer's window, waiting for window.
  base::Result<size_t> Write(const void* data, size_t n) override;
  // Half-closes: sends FIN once; always succeeds.
  base::Error Close() override;

  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // Deadlines on the steady clock; a zero time point means none. A deadline also applies to a
  // Read or Write already waiting. Always succeed.
  base::Error SetDeadline(base::TimePoint t);
  base::Error SetReadDeadline(base::TimePoint t);
  base::Error SetWriteDeadline(base::TimePoint t);

  uint32_t StreamID() const { return id_; }
  // The owning session, or null once it is gone.
  std::shared_ptr<skein::Session> Session() const { return owner_.lock(); }
  // Gives back the memory of an empty receive buffer.
  void Shrink();

 private:
  friend class skein::Session;
  class recvBuffer;
  // A reader's own buffer, offered to the receive thread for data to go straight into.
  // Guarded by recvLock_; busy while the receive thread copies into it.
  struct landing {
    uint8_t* dst;
    size_t cap;
    size_t got = 0;
    // Written under recvLock_; watched without it by a reader waiting for a copy to end.
    std::atomic<bool> busy{false};
  };

  Stream(skein::Session* session, uint32_t id, streamState state);

  // Used by the session.
  base::Error sendWindowUpdate();
  base::Error incrSendWindow(const header& hdr, uint16_t flags);
  base::Error readData(const header& hdr, uint16_t flags, bufferedReader& reader);
  base::Error processFlags(uint16_t flags);
  void forceClose();
  void notifyWaiting();

  uint16_t sendFlags();
  base::Error sendClose();
  base::Result<size_t> write(const uint8_t* data, size_t n);
  // Waits for one wake on flag, or until the deadline (ns on the steady clock, 0 = none)
  // passes; false at the deadline.
  bool waitNotify(bool& flag, std::condition_variable& cv, const std::atomic<int64_t>& deadline);
  void asyncNotify(bool& flag, std::condition_variable& cv);
  // asyncNotify's signal without its wake-up.
  void raiseNotify(bool& flag);
  // The receive thread's wake of the reader, and the wake-up itself (run by the session's
  // waker when the receive thread hands it over).
  void wakeReader(const bufferedReader& reader);
  void notifyReader() { recvNotifyCv_.notify_one(); }
  // Watches for a change of recvSeq_ from seen for a short while; true when it came.
  bool spinForData(uint64_t seen);
  landing* claimLanding(size_t want, const bufferedReader& reader);
  size_t withdrawLanding(landing& zone);

  std::atomic<uint32_t> recvWindow_;
  std::atomic<uint32_t> sendWindow_;
  const uint32_t id_;
  // Valid while the session lives; every use from a user's thread first takes owner_.
  skein::Session* const session_;
  const std::weak_ptr<skein::Session> owner_;
  const std::shared_ptr<const sessionAddrs> addrs_;

  std::mutex stateLock_;
  streamState state_;

  // Held only briefly, by a reader and the receive thread, which take it with base::LockSoon
  // rather than sleep on it.
  mutable std::mutex recvLock_;
  std::unique_ptr<recvBuffer> recvBuf_;
  // The receive thread is reading a frame's body into recvBuf_'s free space.
  bool filling_ = false;
  // The waiting reader's buffer, if one is offered; landedCv_ signals the end of a copy into it.
  landing* landing_ = nullptr;
  std::condition_variable landedCv_;

  std::mutex controlHdrLock_;
  std::mutex sendLock_;

  std::mutex notifyLock_;
  std::condition_variable recvNotifyCv_;
  std::condition_variable sendNotifyCv_;
  bool recvNotify_ = false;
  // Advances on every wake of the reader and on every piece of data buffered.
  std::atomic<uint64_t> recvSeq_{0};
  // Reads left that sleep without spinning first.
  std::atomic<uint32_t> spinSkip_{0};
  bool sendNotify_ = false;

  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

}  // namespace skein
