#pragma once
// A Session multiplexes independent, ordered, flow-controlled byte streams (skein::Stream) over
// one reliable connection. Both ends run the same protocol; the server side numbers the
// streams it opens 2, 4, 6, ..., the client side 1, 3, 5, ...
//
// Ownership: the session owns its connection and its threads: the receive thread (the only
// reader of the connection), the send thread (the only writer) and, when enabled, the
// keep-alive thread. Close() shuts the session down, closes the connection and joins the
// threads; destroying the session does the same. Streams handed out stay valid objects after
// the session is gone (their operations then fail or report end-of-file).
//
// All public methods may be called from any thread at any time.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "skein/config.h"
#include "skein/errors.h"
#include "skein/frame.h"

namespace base {
class FdConn;
}

namespace skein {

class Stream;
class bufferedReader;

// The address of a session end whose connection names none: network "skein", text
// "skein:local" or "skein:remote".
struct skeinAddr {
  std::string Addr;
  std::string Network() const { return "skein"; }
  std::string String() const { return "skein:" + Addr; }
};

// The text forms of a session's two ends, shared with its streams.
struct sessionAddrs {
  std::string local;
  std::string remote;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens a new stream; it is acknowledged by the peer later.
  base::Result<std::shared_ptr<Stream>> OpenStream();
  base::Result<std::shared_ptr<base::Conn>> Open();

  // Waits for the next stream the peer opens. After shutdown returns the error that ended the
  // session (kEOF when the peer closed the connection).
  base::Result<std::shared_ptr<Stream>> AcceptStream();
  base::Result<std::shared_ptr<base::Conn>> Accept();

  // Shuts down: closes the connection, force-closes every stream and joins the threads
  // (the session's own threads, which end it on errors, leave the joining to the user's Close
  // or the destructor). Sends no GoAway. Always succeeds; later calls only join.
  base::Error Close();
  bool IsClosed() const;
  // The error that ended the session; empty while it is open.
  base::Error ShutdownErr() const;
  // Closed when the session shuts down.
  const base::Signal& CloseSignal() const { return shutdownCh_; }

  // Entries in the stream table.
  int NumStreams() const;

  // Tells the peer that this side accepts no new streams, and waits until that is written.
  base::Error GoAway();

  // Round trip of one ping.
  base::Result<base::Duration> Ping();

  std::string Addr() const { return LocalAddr(); }
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  friend class Stream;
  friend base::Result<std::shared_ptr<Session>> newSession(std::shared_ptr<const Config>,
                                                           std::shared_ptr<base::Conn>, bool);
  struct sendReady;

  Session(const Config& config, std::shared_ptr<base::Conn> conn, bool isClient);
  // Starts the session's threads; on failure none is left running and the connection is
  // untouched.
  base::Error start();

  // Frames. waitForSendErr queues a frame and waits until it is written, bounded by
  // ConnectionWriteTimeout; body bytes are never read after it returns. sendNoWait queues a
  // header-only frame without waiting for the write (for the receive thread).
  base::Error waitForSendErr(const header& hdr, const uint8_t* body, size_t length);
  base::Error sendNoWait(const header& hdr);
  base::Error queueFrame(std::shared_ptr<sendReady> frame, bool control, bool wait);
  // With sendLock_ held: queues frame once there is room, waiting until deadline (without a
  // deadline, not at all). Control frames have their own capacity. Releases the lock before
  // it returns, whatever the outcome.
  base::Error enqueueLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<sendReady> frame,
                            bool control, std::optional<base::TimePoint> deadline);
  // Queues the reply to ping id without waiting (for the receive thread).
  void queuePingReply(uint32_t id);
  // With sendLock_ held: moves waiting ping replies into free control slots, dropping those
  // that waited past ConnectionWriteTimeout; returns how many were dropped.
  size_t promotePingRepliesLocked();
  header goAway(GoAwayCode code);
  void sendGoAwayBeforeExit(GoAwayCode code);

  void send();
  // With sendLock_ held and the send thread about to take a batch: waits a little for more
  // grants when nothing but grants of many streams at once is queued.
  void gatherGrantsLocked(std::unique_lock<std::mutex>& lock);
  // Notes a grant of stream id; true when many streams are granting at once.
  bool grantsCrowded(uint32_t id);
  // With direct_ taken: writes the frame from the caller's thread, then the frames queued
  // meanwhile as far as the connection takes them without waiting, then gives direct_ back.
  base::Error writeDirect(const header& hdr, const uint8_t* body, size_t length,
                          base::TimePoint deadline);
  // The holder of the right to write (the send thread, or a caller's thread with direct_)
  // works on batch_: takeBatchLocked (sendLock_ held) moves frames from the front of the queue
  // into it and returns how many waiting ping replies expired; writeBatch writes what is left
  // of it in one gather write, bounded by deadline; finishWritten completes the frames that
  // are wholly out; failBatch fails the rest after a write error and ends the session.
  size_t takeBatchLocked();
  base::Error writeBatch(std::optional<base::TimePoint> deadline);
  void finishWritten();
  void failBatch(base::Error err);
  static void markDone(sendReady& frame, base::Error err);
  void finishFrame(sendReady& frame, base::Error err);
  void logWriteError(const base::Error& err, size_t frameOffset);
  void logExpiredPingReplies(size_t n);
  void recv();
  base::Error recvLoop();
  base::Error handleStreamMessage(const header& hdr);
  base::Error handlePing(const header& hdr);
  base::Error handleGoAway(const header& hdr);
  base::Error incomingStream(uint32_t id);
  void keepalive();

  void establishStream(uint32_t id);
  void closeStream(uint32_t id, const Stream* stream);
  void releaseSynCredit(const char* missingLog);

  // Has the waker thread wake the reader of stream (started here on first use); false when it
  // cannot (it did not start, or the session is ending), and the caller wakes it itself.
  bool deferWake(std::shared_ptr<Stream> stream);
  // A frame found alone: the run that calls the waker up starts again.
  void endWakeBurst() { wakeBurst_ = 0; }
  void wake();

  void exitErr(base::Error err);
  bool shutdownFired() const { return shut_.load(std::memory_order_acquire); }
  void wakeAllForShutdown();
  void joinThreads();

  std::atomic<uint32_t> remoteGoAway_{0};
  std::atomic<uint32_t> localGoAway_{0};
  std::atomic<uint32_t> nextStreamID_;
  const Config config_;
  // Every line goes through the logger's never-blocking path: the output may be a pipe that
  // drains only through this very session (the plugin forwards its standard error over one of
  // its streams), so a line that waited could wait for ever. Warnings that a peer can cause
  // once per frame are limited to one line a second per kind.
  base::Logger logger_;
  base::RateLimitedLog backlogLog_{logger_};
  base::RateLimitedLog streamLimitLog_{logger_};
  base::RateLimitedLog discardLog_{logger_};
  base::RateLimitedLog missingStreamLog_{logger_};
  base::RateLimitedLog pingReplyLog_{logger_};
  const std::shared_ptr<base::Conn> conn_;
  // conn_ when it is a socket connection, whose write deadline lets a caller's thread write a
  // frame itself; otherwise null, and every frame goes through the send thread.
  std::shared_ptr<base::FdConn> fdConn_;
  std::unique_ptr<bufferedReader> bufRead_;
  std::shared_ptr<const sessionAddrs> addrs_;

  struct pingWaiter {
    bool fired = false;
  };
  std::mutex pingLock_;
  std::condition_variable pingCv_;
  std::unordered_map<uint32_t, pingWaiter*> pings_;
  uint32_t pingID_ = 0;

  mutable std::mutex streamLock_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::unordered_set<uint32_t> inflight_;

  // synCh: credits taken by locally opened, not yet acknowledged streams.
  std::mutex synLock_;
  std::condition_variable synCv_;
  int synHeld_ = 0;

  // acceptCh: received streams waiting for AcceptStream.
  std::mutex acceptLock_;
  std::condition_variable acceptCv_;
  std::deque<std::shared_ptr<Stream>> acceptCh_;

  // sendCh: frames in the order they are written. Frames queued by callers and frames queued
  // by the receive thread have separate capacities, so callers filling the queue never make
  // the receive thread wait.
  std::mutex sendLock_;
  std::condition_variable sendCv_;
  std::condition_variable sendSpaceCv_;
  std::condition_variable controlSpaceCv_;
  std::deque<std::shared_ptr<sendReady>> sendCh_;
  // Frames taken from the queue and being written, in order, and the bytes of them already
  // written. Changed only by the holder of the right to write, under sendLock_.
  std::vector<std::shared_ptr<sendReady>> batch_;
  size_t batchWritten_ = 0;
  // finishWritten's list of the data frames it finishes together; empty between its calls.
  std::vector<std::shared_ptr<sendReady>> treeScratch_;
  // batch_ was begun by a caller's thread and is left for the send thread to finish.
  bool batchPending_ = false;
  // The send thread is writing batch_.
  bool sendWriting_ = false;
  // The send thread is waiting on sendCv_ for a frame.
  bool sendIdle_ = false;
  // The send thread is waiting for more grants to join those queued; gatherCut_ ends the
  // wait early (another kind of frame was queued).
  bool gathering_ = false;
  bool gatherCut_ = false;
  // The latest grants sent by users' threads (stream, time), oldest at recentNext_: what
  // grantsCrowded looks at.
  static constexpr size_t kCrowdGrants = 16;
  struct recentGrant {
    uint32_t id = 0;
    base::TimePoint at{};
  };
  std::mutex grantLock_;
  std::array<recentGrant, kCrowdGrants> recentGrants_{};
  size_t recentNext_ = 0;
  // A caller's thread holds the right to write: it writes its own frame to the connection
  // itself, then what was queued meanwhile; the send thread writes nothing meanwhile.
  bool direct_ = false;
  size_t queued_ = 0;
  size_t controlQueued_ = 0;
  // Ping replies that found the control frames' capacity taken, oldest first, each with the
  // time by which it must have been queued. Bounded by a fixed capacity of its own.
  struct pingReply {
    uint32_t id;
    base::TimePoint deadline;
  };
  std::deque<pingReply> pingReplies_;

  // Reader wakes handed off by the receive thread while it has the next frame in hand, so
  // that a wake-up's system call is not on the path of every frame. The waker thread watches
  // for more for a short while before it sleeps; wakerAwake_ tells the receive thread whether
  // it must be woken itself.
  std::mutex wakeLock_;
  std::condition_variable wakeCv_;
  std::vector<std::shared_ptr<Stream>> wakes_;
  std::atomic<bool> wakesPending_{false};
  bool wakerAwake_ = true;
  bool wakerStop_ = false;
  bool wakerCalled_ = false;  // the receive thread asks a sleeping waker to watch again
  // Touched by the receive thread only, as is wakerThread_ until it has been joined.
  bool wakerTried_ = false;
  int wakeBurst_ = 0;

  base::Signal recvDoneCh_;

  mutable std::mutex shutdownLock_;
  bool shutdown_ = false;
  base::Error shutdownErr_;
  base::Signal shutdownCh_;
  std::atomic<bool> shut_{false};

  std::mutex joinLock_;
  std::thread recvThread_;
  std::thread wakerThread_;  // started by the receive thread; joined after it
  std::thread sendThread_;
  std::thread keepaliveThread_;
};

// Sessions over conn; a null config means DefaultConfig(). A config that fails VerifyConfig,
// or threads that cannot be started, are returned as the error and no session is made (conn
// is left alone, for the caller to close).
base::Result<std::shared_ptr<Session>> Server(std::shared_ptr<base::Conn> conn,
                                              std::shared_ptr<const Config> config = nullptr);
base::Result<std::shared_ptr<Session>> Client(std::shared_ptr<base::Conn> conn,
                                              std::shared_ptr<const Config> config = nullptr);

}  // namespace skein
