#include "skein/session.h"

#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "base/net.h"
#include "base/thread.h"
#include "skein/buffered_reader.h"
#include "skein/stream.h"

namespace skein {

namespace {

// Capacity of the send queue for frames queued by callers, and separately for the control
// frames the receive thread queues (ping replies, refusals, GoAway).
constexpr size_t kSendQueueCapacity = 64;
constexpr size_t kControlQueueCapacity = 64;
// Frames written together in one gather write at most.
constexpr size_t kMaxBatch = 64;
// How long the send thread, finding only window grants queued, waits for more to join them.
constexpr base::Duration kGrantGather = std::chrono::microseconds(30);
// Many streams grant at once when the latest kCrowdGrants grants, those of the last
// kGrantCrowd, came from kCrowdStreams streams or more. With a few streams each one's window is
// what bounds it, and a grant must not wait; with many, their windows together leave room to
// spare.
constexpr size_t kCrowdStreams = 8;
constexpr base::Duration kGrantCrowd = std::chrono::milliseconds(1);
// Ping replies waiting for a control slot. A reply waits at most ConnectionWriteTimeout; only
// a flood beyond this many waiting at once is dropped on arrival.
constexpr size_t kPingReplyBacklog = 8192;

const base::Error kErrPingRepliesFull = base::Error::New("too many ping replies waiting");

// Streams in the table beyond which the peer may open no more: each holds memory (its entry,
// its buffers) that only the peer could otherwise make grow without end.
constexpr size_t kMaxOpenStreams = 1024;

// Stream ids at or above this are never handed out.
constexpr uint32_t kStreamIDLimit = 4294967294u;

// The session whose thread is running, for the threads a session starts.
thread_local const Session* tlsSession = nullptr;

// Read errors that only mean the connection has ended.
bool IsConnectionEnd(const base::Error& err) {
  if (err == base::kEOF) return true;
  std::string text = err.Text();
  return text.find("closed") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

// A plain window grant: a window update with no flags, which only gives the peer room.
bool IsGrant(const header& hdr) {
  return hdr.MsgType() == static_cast<uint8_t>(MsgType::WindowUpdate) && hdr.Flags() == 0;
}

}  // namespace

// One queued frame. It owns its header bytes and its outcome: two frames never share either.
// The body, when present, is the caller's memory; the caller waits until the send thread is
// done with it (waitForSendErr), so it is never read after the caller has returned.
//
// state leaves Queued only under sendLock_ (so under that lock a queued frame stays queued and
// can be cancelled), and becomes Done under mu, which is all the waiter holds while it waits:
// the waiter and the send thread, which goes on to take sendLock_ for the next frame, never
// contend for one lock at the hand-back.
struct Session::sendReady {
  enum class State { Queued, Writing, Done };

  header hdr;
  const uint8_t* body = nullptr;
  size_t length = 0;
  bool control = false;
  // A grant sent while many streams were granting at once (see grantsCrowded).
  bool crowdedGrant = false;
  std::atomic<State> state{State::Queued};
  std::mutex mu;
  base::Error err;  // under mu, set before state becomes Done
  std::condition_variable done;  // waited on with mu held
  // Frames finished together with this one whose writers this frame's writer wakes once it
  // has seen its own frame done (under mu, set before state becomes Done).
  std::shared_ptr<sendReady> passOn[2];
};

namespace {

// How long the receive thread watches the connection before it sleeps on it.
constexpr base::Duration kConnWatch = std::chrono::microseconds(50);

}  // namespace

Session::Session(const Config& config, std::shared_ptr<base::Conn> conn, bool isClient)
    : nextStreamID_(isClient ? 1 : 2),
      config_(config),
      logger_(config.LogOutput ? config.LogOutput : base::Stderr()),
      conn_(std::move(conn)),
      fdConn_(std::dynamic_pointer_cast<base::FdConn>(conn_)),
      bufRead_(std::make_unique<bufferedReader>(*conn_, fdConn_.get())) {
  if (fdConn_) fdConn_->SetReadWatch(kConnWatch);
  auto a = std::make_shared<sessionAddrs>();
  a->local = conn_->LocalAddr();
  a->remote = conn_->RemoteAddr();
  if (a->local.empty()) a->local = skeinAddr{"local"}.String();
  if (a->remote.empty()) a->remote = skeinAddr{"remote"}.String();
  addrs_ = std::move(a);
}

// The receive thread starts last: the others end on the shutdown signal alone, so when one of
// them cannot start, those already running are ended without touching the connection, which
// is still the caller's to close.
base::Error Session::start() {
  auto run = [this](std::thread& t, void (Session::*loop)()) {
    auto [thread, err] = base::StartThread([this, loop] {
      tlsSession = this;
      (this->*loop)();
    });
    t = std::move(thread);
    return err;
  };
  base::Error err = run(sendThread_, &Session::send);
  if (!err && config_.EnableKeepAlive) err = run(keepaliveThread_, &Session::keepalive);
  if (!err) err = run(recvThread_, &Session::recv);
  if (!err) return base::Error();

  {
    std::lock_guard<std::mutex> lock(shutdownLock_);
    shutdown_ = true;
    shutdownErr_ = err;
    wakeAllForShutdown();
  }
  recvDoneCh_.Close();
  joinThreads();
  return err;
}

base::Result<std::shared_ptr<Session>> newSession(std::shared_ptr<const Config> config,
                                                  std::shared_ptr<base::Conn> conn,
                                                  bool isClient) {
  if (!config) config = DefaultConfig();
  if (auto err = VerifyConfig(*config)) return {nullptr, err};
  std::shared_ptr<Session> s(new Session(*config, std::move(conn), isClient));
  if (auto err = s->start()) return {nullptr, err};
  return {s, base::Error()};
}

base::Result<std::shared_ptr<Session>> Server(std::shared_ptr<base::Conn> conn,
                                              std::shared_ptr<const Config> config) {
  return newSession(std::move(config), std::move(conn), false);
}

base::Result<std::shared_ptr<Session>> Client(std::shared_ptr<base::Conn> conn,
                                              std::shared_ptr<const Config> config) {
  return newSession(std::move(config), std::move(conn), true);
}

Session::~Session() {
  Close();
  joinThreads();
}

std::string Session::LocalAddr() const { return addrs_->local; }
std::string Session::RemoteAddr() const { return addrs_->remote; }

bool Session::IsClosed() const { return shutdownFired(); }

base::Error Session::ShutdownErr() const {
  std::lock_guard<std::mutex> lock(shutdownLock_);
  return shutdownErr_;
}

int Session::NumStreams() const {
  std::lock_guard<std::mutex> lock(streamLock_);
  return static_cast<int>(streams_.size());
}

// ---- opening and accepting ----

base::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (IsClosed()) return {nullptr, kErrSessionShutdown};
  if (remoteGoAway_.load() == 1) return {nullptr, kErrRemoteGoAway};

  {
    std::unique_lock<std::mutex> lock(synLock_);
    synCv_.wait(lock, [&] { return shutdownFired() || synHeld_ < config_.AcceptBacklog; });
    if (shutdownFired()) return {nullptr, kErrSessionShutdown};
    synHeld_++;
  }

  uint32_t id;
  std::shared_ptr<Stream> stream;
  for (;;) {
    id = nextStreamID_.load();
    do {
      if (id >= kStreamIDLimit) {
        releaseSynCredit(nullptr);
        return {nullptr, kErrStreamsExhausted};
      }
    } while (!nextStreamID_.compare_exchange_weak(id, id + 2));

    stream.reset(new Stream(this, id, streamState::Init));
    std::lock_guard<std::mutex> lock(streamLock_);
    // A peer may open a stream under an id of this side's numbering; that stream keeps its
    // entry and this one takes the next id, so that neither replaces the other in the table.
    if (streams_.try_emplace(id, stream).second) {
      inflight_.insert(id);
      break;
    }
  }

  if (auto err = stream->sendWindowUpdate()) {
    // The opening did not go out: forget the stream entirely, so that neither the table nor
    // the SYN tracking keeps an entry that no frame will ever clear. (An opening that timed
    // out while being written may still have been acknowledged, which gave the credit back.)
    bool tracked;
    {
      std::lock_guard<std::mutex> lock(streamLock_);
      auto it = streams_.find(id);
      if (it != streams_.end() && it->second == stream) streams_.erase(it);
      tracked = inflight_.erase(id) != 0;
    }
    if (tracked) releaseSynCredit("[ERR] skein: aborted stream open without inflight syn semaphore");
    return {nullptr, err};
  }
  return {stream, base::Error()};
}

base::Result<std::shared_ptr<base::Conn>> Session::Open() {
  auto [stream, err] = OpenStream();
  return {stream, err};
}

base::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  std::shared_ptr<Stream> stream;
  {
    std::unique_lock<std::mutex> lock(acceptLock_);
    acceptCv_.wait(lock, [&] { return shutdownFired() || !acceptCh_.empty(); });
    if (!shutdownFired()) {
      stream = std::move(acceptCh_.front());
      acceptCh_.pop_front();
    }
  }
  if (!stream) return {nullptr, ShutdownErr()};
  if (auto err = stream->sendWindowUpdate()) return {nullptr, err};
  return {stream, base::Error()};
}

base::Result<std::shared_ptr<base::Conn>> Session::Accept() {
  auto [stream, err] = AcceptStream();
  return {stream, err};
}

base::Error Session::incomingStream(uint32_t id) {
  if (localGoAway_.load() == 1) {
    header hdr;
    hdr.encode(MsgType::WindowUpdate, RST, id, 0);
    return sendNoWait(hdr);
  }

  std::shared_ptr<Stream> stream(new Stream(this, id, streamState::SynReceived));
  bool duplicate = false;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(streamLock_);
    if (streams_.count(id) != 0) {
      duplicate = true;
    } else if (streams_.size() >= kMaxOpenStreams) {
      full = true;
    } else {
      streams_.emplace(id, stream);
    }
  }
  if (duplicate) {
    logger_.TryPrint("[ERR] skein: duplicate stream declared");
    sendGoAwayBeforeExit(GoAwayCode::ProtocolError);
    return kErrDuplicateStream;
  }
  if (full) {
    streamLimitLog_.Print("[WARN] skein: too many open streams, forcing connection reset");
    header hdr;
    hdr.encode(MsgType::WindowUpdate, RST, id, 0);
    return sendNoWait(hdr);
  }

  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(acceptLock_);
    if (acceptCh_.size() < static_cast<size_t>(config_.AcceptBacklog)) {
      acceptCh_.push_back(stream);
      queued = true;
      acceptCv_.notify_one();
    }
  }
  if (queued) return base::Error();

  backlogLog_.Print("[WARN] skein: backlog exceeded, forcing connection reset");
  {
    std::lock_guard<std::mutex> lock(streamLock_);
    streams_.erase(id);
  }
  header hdr;
  hdr.encode(MsgType::WindowUpdate, RST, id, 0);
  return sendNoWait(hdr);
}

// ---- SYN tracking ----

void Session::releaseSynCredit(const char* missingLog) {
  std::lock_guard<std::mutex> lock(synLock_);
  if (synHeld_ > 0) {
    synHeld_--;
    synCv_.notify_one();
  } else if (missingLog != nullptr) {
    logger_.TryPrint(missingLog);
  }
}

void Session::establishStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(streamLock_);
  if (inflight_.erase(id) == 0) {
    logger_.TryPrint("[ERR] skein: established stream without inflight SYN (no tracking entry)");
  }
  releaseSynCredit("[ERR] skein: established stream without inflight SYN (didn't have semaphore)");
}

void Session::closeStream(uint32_t id, const Stream* stream) {
  std::lock_guard<std::mutex> lock(streamLock_);
  // Only the stream's own entry goes: once it has left the table its id may name another.
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.get() != stream) return;
  if (inflight_.erase(id) != 0) releaseSynCredit("[ERR] skein: SYN tracking out of sync");
  streams_.erase(it);
}

// ---- sending ----

base::Error Session::enqueueLocked(std::unique_lock<std::mutex>& lock,
                                   std::shared_ptr<sendReady> frame, bool control,
                                   std::optional<base::TimePoint> deadline) {
  size_t& count = control ? controlQueued_ : queued_;
  size_t capacity = control ? kControlQueueCapacity : kSendQueueCapacity;
  auto& space = control ? controlSpaceCv_ : sendSpaceCv_;
  auto ready = [&] { return shutdownFired() || count < capacity; };
  if (deadline ? !space.wait_until(lock, *deadline, ready) : !ready()) {
    lock.unlock();
    return kErrConnectionWriteTimeout;
  }
  if (shutdownFired()) {
    lock.unlock();
    return kErrSessionShutdown;
  }
  frame->control = control;
  count++;
  sendCh_.push_back(std::move(frame));
  // The send thread is woken only when it sleeps; a busy one takes the frame when it comes
  // back for the next. The wake is given with the lock released, so the woken thread does not
  // run straight into a lock this caller still holds. A send thread gathering grants is cut
  // short by any other frame.
  bool wake = sendIdle_;
  if (gathering_ && !sendCh_.back()->crowdedGrant) {
    gatherCut_ = true;
    wake = true;
  }
  sendIdle_ = false;
  lock.unlock();
  if (wake) sendCv_.notify_one();
  return base::Error();
}

base::Error Session::queueFrame(std::shared_ptr<sendReady> frame, bool control, bool wait) {
  std::optional<base::TimePoint> deadline;
  if (wait) deadline = base::Clock::now() + config_.ConnectionWriteTimeout;
  std::unique_lock<std::mutex> lock(sendLock_);
  return enqueueLocked(lock, std::move(frame), control, deadline);
}

base::Error Session::waitForSendErr(const header& hdr, const uint8_t* body, size_t length) {
  auto deadline = base::Clock::now() + config_.ConnectionWriteTimeout;
  // A grant is written from the caller's thread unless many streams are granting at once
  // (grantsCrowded). Those grants go to the send thread instead, to be written together:
  // each write on the connection contends with the receive thread's reads of it, and one
  // write for many grants contends once.
  const bool crowded = body == nullptr && IsGrant(hdr) && grantsCrowded(hdr.StreamID());
  std::shared_ptr<sendReady> frame;
  {
    std::unique_lock<std::mutex> lock(sendLock_);
    if (fdConn_ && tlsSession != this && !crowded && !shutdownFired() && !direct_ &&
        !sendWriting_ && !batchPending_ && sendCh_.empty()) {
      direct_ = true;
      lock.unlock();
      return writeDirect(hdr, body, length, deadline);
    }
    frame = std::make_shared<sendReady>();
    frame->hdr = hdr;
    frame->body = body;
    frame->length = length;
    frame->crowdedGrant = crowded;
    if (auto err = enqueueLocked(lock, frame, false, deadline)) return err;
  }

  using State = sendReady::State;
  // Once its frame is done, a data frame's writer wakes the writers finishWritten handed it.
  auto passOn = [](std::unique_lock<std::mutex>& lock, sendReady& done) {
    std::shared_ptr<sendReady> next[2] = {std::move(done.passOn[0]), std::move(done.passOn[1])};
    lock.unlock();
    for (auto& n : next) {
      if (n) n->done.notify_all();
    }
  };
  {
    std::unique_lock<std::mutex> lock(frame->mu);
    frame->done.wait_until(lock, deadline,
                           [&] { return frame->state == State::Done || shutdownFired(); });
    if (frame->state == State::Done) {
      base::Error err = frame->err;
      passOn(lock, *frame);
      return err;
    }
  }
  base::Error gaveUp = shutdownFired() ? kErrSessionShutdown : kErrConnectionWriteTimeout;
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (frame->state == State::Queued) {
      // Not started: cancel it, so it is never written.
      sendCh_.erase(std::find(sendCh_.begin(), sendCh_.end(), frame));
      queued_--;
      sendSpaceCv_.notify_one();
      return gaveUp;
    }
  }
  if (body == nullptr) return gaveUp;
  // The send thread is copying the caller's bytes right now, and the caller may have its
  // memory back only once it has stopped. A body that is not written in time means the peer
  // has stopped reading: nothing else can go out behind it, so the session ends, which closes
  // the connection and cuts the write short. Data frames come only from users' threads, never
  // from the session's own, so ending the session here cannot wait for this thread.
  if (gaveUp == kErrConnectionWriteTimeout) exitErr(kErrConnectionWriteTimeout);
  std::unique_lock<std::mutex> lock(frame->mu);
  frame->done.wait(lock, [&] { return frame->state == State::Done; });
  base::Error err = gaveUp == kErrConnectionWriteTimeout ? gaveUp : frame->err;
  passOn(lock, *frame);
  return err;
}

// The receive thread never waits here: a reply that finds the control slots taken waits in
// pingReplies_ instead, for the send thread to move it on as slots free up.
void Session::queuePingReply(uint32_t id) {
  auto frame = std::make_shared<sendReady>();
  frame->hdr.encode(MsgType::Ping, ACK, 0, id);
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(sendLock_);
    if (!shutdownFired() && (!pingReplies_.empty() || controlQueued_ >= kControlQueueCapacity)) {
      if (pingReplies_.size() >= kPingReplyBacklog) {
        err = kErrPingRepliesFull;
      } else {
        pingReplies_.push_back({id, base::Clock::now() + config_.ConnectionWriteTimeout});
        return;
      }
    } else {
      err = enqueueLocked(lock, std::move(frame), true, std::nullopt);
    }
  }
  if (err) pingReplyLog_.Printf("[WARN] skein: failed to send ping reply: {}", err);
}

size_t Session::promotePingRepliesLocked() {
  if (pingReplies_.empty()) return 0;
  size_t expired = 0;
  auto now = base::Clock::now();
  while (!pingReplies_.empty() && controlQueued_ < kControlQueueCapacity) {
    pingReply reply = pingReplies_.front();
    pingReplies_.pop_front();
    if (reply.deadline < now) {
      expired++;
      continue;
    }
    auto frame = std::make_shared<sendReady>();
    frame->hdr.encode(MsgType::Ping, ACK, 0, reply.id);
    frame->control = true;
    controlQueued_++;
    sendCh_.push_back(std::move(frame));
  }
  return expired;
}

base::Error Session::sendNoWait(const header& hdr) {
  auto frame = std::make_shared<sendReady>();
  frame->hdr = hdr;
  return queueFrame(std::move(frame), true, true);
}

header Session::goAway(GoAwayCode code) {
  localGoAway_.store(1);
  header hdr;
  hdr.encode(MsgType::GoAway, 0, 0, static_cast<uint32_t>(code));
  return hdr;
}

base::Error Session::GoAway() { return waitForSendErr(goAway(GoAwayCode::Normal), nullptr, 0); }

// The receive thread is about to end the session: the GoAway must reach the connection before
// shutdown closes it, so here (and only here, as nothing more will be read) it waits for the
// write, still bounded by ConnectionWriteTimeout.
void Session::sendGoAwayBeforeExit(GoAwayCode code) {
  if (shutdownFired()) return;  // the connection is closed already
  if (auto err = waitForSendErr(goAway(code), nullptr, 0)) {
    logger_.TryPrintf("[WARN] skein: failed to send go away: {}", err);
  }
}

// With frame.mu held: the frame's outcome, and the caller's bytes let go.
void Session::markDone(sendReady& frame, base::Error err) {
  frame.err = std::move(err);
  frame.body = nullptr;
  frame.state = sendReady::State::Done;
}

void Session::finishFrame(sendReady& frame, base::Error err) {
  {
    std::lock_guard<std::mutex> lock(frame.mu);
    markDone(frame, std::move(err));
  }
  // After the lock is released, so the waiter does not wake into a held lock; the batch keeps
  // the condition variable alive.
  frame.done.notify_all();
}

size_t Session::takeBatchLocked() {
  size_t expired = 0;
  size_t freedData = 0;
  size_t freedControl = 0;
  while (!sendCh_.empty() && batch_.size() < kMaxBatch) {
    auto frame = std::move(sendCh_.front());
    sendCh_.pop_front();
    frame->state = sendReady::State::Writing;
    if (frame->control) {
      controlQueued_--;
      freedControl++;
      expired += promotePingRepliesLocked();
    } else {
      queued_--;
      freedData++;
    }
    batch_.push_back(std::move(frame));
  }
  for (; freedData > 0; freedData--) sendSpaceCv_.notify_one();
  for (; freedControl > 0; freedControl--) controlSpaceCv_.notify_one();
  return expired;
}

namespace {

size_t FrameSize(const uint8_t* body, size_t length) {
  return kHeaderSize + (body != nullptr ? length : 0);
}

// How many frames at the front of batch lie wholly within its first `written` bytes; *offset
// is then where the write stands within the frame after them.
template <class Batch>
size_t FramesWritten(const Batch& batch, size_t written, size_t* offset) {
  size_t done = 0;
  for (const auto& frame : batch) {
    size_t size = FrameSize(frame->body, frame->length);
    if (written < size) break;
    written -= size;
    done++;
  }
  *offset = written;
  return done;
}

}  // namespace

void Session::logExpiredPingReplies(size_t n) {
  for (; n > 0; n--) {
    pingReplyLog_.Printf("[WARN] skein: failed to send ping reply: {}", kErrConnectionWriteTimeout);
  }
}

// A write that ran out of time or was cut off by shutdown is reported by whoever ended it.
void Session::logWriteError(const base::Error& err, size_t frameOffset) {
  if (shutdownFired() || err == base::kErrTimeout) return;
  if (frameOffset < kHeaderSize) {
    logger_.TryPrintf("[ERR] skein: Failed to write header: {}", err);
  } else {
    logger_.TryPrintf("[ERR] skein: Failed to write body: {}", err);
  }
}

base::Error Session::writeBatch(std::optional<base::TimePoint> deadline) {
  iovec iov[2 * kMaxBatch];
  int count = 0;
  size_t skip = batchWritten_;
  auto add = [&](const uint8_t* p, size_t n) {
    size_t k = std::min(skip, n);
    skip -= k;
    if (n > k) iov[count++] = {const_cast<uint8_t*>(p + k), n - k};
  };
  for (auto& frame : batch_) {
    add(frame->hdr.data(), kHeaderSize);
    if (frame->body != nullptr) add(frame->body, frame->length);
  }
  size_t written = 0;
  base::Error err;
  if (fdConn_) {
    auto r = fdConn_->Writev(iov, count, deadline);
    written = r.value;
    err = r.err;
  } else {
    for (int i = 0; i < count && !err; i++) {
      auto r = conn_->Write(iov[i].iov_base, iov[i].iov_len);
      written += r.value;
      err = r.err;
    }
  }
  batchWritten_ += written;
  if (err) {
    size_t offset;
    FramesWritten(batch_, batchWritten_, &offset);
    logWriteError(err, offset);
  }
  return err;
}

// The writers of data frames written together wake one another, as a binary tree rooted at
// the first: the send thread wakes only that one, and each woken writer wakes two more. Every
// data frame's writer waits until its frame is done once it has left the queue, so each frame
// handed on is woken. The send thread, which has the next frames to write, then spends one
// wake-up on a batch instead of one for each frame.
void Session::finishWritten() {
  size_t offset;
  size_t done = FramesWritten(batch_, batchWritten_, &offset);
  if (done == 0) return;
  std::vector<std::shared_ptr<sendReady>>& tree = treeScratch_;
  for (size_t i = 0; i < done; i++) {
    if (batch_[i]->body != nullptr) {
      tree.push_back(batch_[i]);
    } else {
      finishFrame(*batch_[i], base::Error());
    }
  }
  // Children before parents, so a writer that sees its frame done finds its two done too.
  for (size_t i = tree.size(); i-- > 0;) {
    sendReady& frame = *tree[i];
    std::lock_guard<std::mutex> lock(frame.mu);
    for (size_t c = 0; c < 2; c++) {
      size_t child = 2 * i + 1 + c;
      if (child < tree.size()) frame.passOn[c] = tree[child];
    }
    markDone(frame, base::Error());
  }
  if (!tree.empty()) tree.front()->done.notify_all();
  tree.clear();
  std::lock_guard<std::mutex> lock(sendLock_);
  batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(done));
  batchWritten_ = offset;
}

// As for a single frame: the frame the write failed in gets the error (or "session shutdown"
// when the session was ending anyway), the session ends, and the frames behind it, never
// written, end with it.
void Session::failBatch(base::Error err) {
  if (batch_.empty()) return;
  finishFrame(*batch_.front(), shutdownFired() ? kErrSessionShutdown : err);
  exitErr(err);
  for (size_t i = 1; i < batch_.size(); i++) finishFrame(*batch_[i], kErrSessionShutdown);
  std::lock_guard<std::mutex> lock(sendLock_);
  batch_.clear();
  batchWritten_ = 0;
}

// The caller holds the right to write (direct_), taken when nothing was queued or being
// written, so the frame keeps its place in the order. The caller's own thread writes it,
// saving the hand-off to the send thread and back, bounded by the frame's own deadline.
// Frames queued while it wrote are then written too, but only as far as the connection takes
// them at once: the caller is not held up for frames not its own, and what is left goes to
// the send thread.
base::Error Session::writeDirect(const header& hdr, const uint8_t* body, size_t length,
                                 base::TimePoint deadline) {
  iovec iov[2] = {{const_cast<uint8_t*>(hdr.data()), kHeaderSize},
                  {const_cast<uint8_t*>(body), body != nullptr ? length : 0}};
  auto [written, err] = fdConn_->Writev(iov, 2, deadline);
  if (err) logWriteError(err, written);

  size_t expired = 0;
  bool drain = false;
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (!err && !shutdownFired() && !sendCh_.empty()) {
      expired = takeBatchLocked();
      drain = true;
    }
  }
  if (drain) {
    logExpiredPingReplies(expired);
    base::Error derr = writeBatch(base::Clock::now());
    finishWritten();
    if (derr && derr != base::kErrTimeout) failBatch(derr);
  }
  {
    // What is left of the batch goes to the send thread.
    std::unique_lock<std::mutex> lock(sendLock_);
    direct_ = false;
    bool fail = !batch_.empty() && shutdownFired();
    if (!batch_.empty() && !fail) batchPending_ = true;
    bool wake = sendIdle_ && (batchPending_ || !sendCh_.empty());
    if (wake) sendIdle_ = false;
    lock.unlock();
    if (wake) sendCv_.notify_one();
    // The send thread has gone already and will not finish the frames.
    if (fail) failBatch(kErrSessionShutdown);
  }

  if (!err) return base::Error();
  if (shutdownFired()) return kErrSessionShutdown;
  if (err == base::kErrTimeout) {
    // Nothing of the frame went out: it is given up like a frame still in the queue. Part of
    // it did: the connection can carry no other frame after it.
    if (written > 0) exitErr(kErrConnectionWriteTimeout);
    return kErrConnectionWriteTimeout;
  }
  exitErr(err);
  return err;
}

bool Session::grantsCrowded(uint32_t id) {
  auto now = base::Clock::now();
  std::lock_guard<std::mutex> lock(grantLock_);
  recentGrants_[recentNext_] = {id, now};
  recentNext_ = (recentNext_ + 1) % recentGrants_.size();
  uint32_t ids[kCrowdGrants];
  size_t distinct = 0;
  for (const auto& grant : recentGrants_) {
    if (grant.at == base::TimePoint{} || now - grant.at > kGrantCrowd) continue;
    if (std::find(ids, ids + distinct, grant.id) == ids + distinct) ids[distinct++] = grant.id;
  }
  return distinct >= kCrowdStreams;
}

// Grants of many streams at once (see waitForSendErr) come in runs: the send thread that
// finds nothing but such grants queued waits a little for more to join them, so that one
// write carries the run. Any other frame cuts the wait short.
void Session::gatherGrantsLocked(std::unique_lock<std::mutex>& lock) {
  if (sendCh_.empty()) return;
  for (const auto& frame : sendCh_) {
    if (!frame->crowdedGrant) return;
  }
  gathering_ = true;
  gatherCut_ = false;
  sendCv_.wait_until(lock, base::Clock::now() + kGrantGather, [&] {
    return gatherCut_ || shutdownFired() || sendCh_.size() >= kMaxBatch;
  });
  gathering_ = false;
}

// Writes every frame found queued at once, in one gather write per batch. On a socket, the
// batch goes out as far as the connection takes it at once; the frames wholly out are
// finished there and then, and the batch is topped up with frames queued meanwhile before
// the send thread waits for room. So a writer whose frame is out gets on with its next one
// while the rest of the batch is still going out, and the connection is never left idle for
// want of a frame that a writer would have queued.
void Session::send() {
  bool full = false;  // the connection took what it could of batch_ and has no room now
  for (;;) {
    if (full) {
      if (auto err = fdConn_->WaitWritable()) {
        size_t offset;
        FramesWritten(batch_, batchWritten_, &offset);
        logWriteError(err, offset);
        failBatch(err);
        return;
      }
    }
    size_t expiredReplies = 0;
    {
      std::unique_lock<std::mutex> lock(sendLock_);
      if (batch_.empty()) {
        sendWriting_ = false;
        while (!shutdownFired() && (direct_ || (!batchPending_ && sendCh_.empty()))) {
          sendIdle_ = true;
          sendCv_.wait(lock);
        }
        sendIdle_ = false;
        if (!batchPending_) gatherGrantsLocked(lock);
      }
      if (shutdownFired()) {
        bool pending = batchPending_ || sendWriting_;
        batchPending_ = false;
        lock.unlock();
        // A batch begun here, or by a caller's thread and left here, has nobody else to
        // finish it.
        if (pending) failBatch(kErrSessionShutdown);
        return;
      }
      expiredReplies = takeBatchLocked();
      batchPending_ = false;
      sendWriting_ = true;
    }
    logExpiredPingReplies(expiredReplies);
    base::Error err = writeBatch(fdConn_ ? std::optional(base::Clock::now()) : std::nullopt);
    finishWritten();
    full = err == base::kErrTimeout && fdConn_;
    if (err && !full) {
      failBatch(err);
      return;
    }
  }
}

// ---- receiving ----

void Session::recv() {
  base::Error err = recvLoop();
  recvDoneCh_.Close();
  if (err) exitErr(err);
}

base::Error Session::recvLoop() {
  for (;;) {
    header hdr;
    if (auto err = bufRead_->ReadFull(hdr.data(), kHeaderSize)) {
      if (!IsConnectionEnd(err) && !shutdownFired()) {
        logger_.TryPrintf("[ERR] skein: Failed to read header: {}", err);
      }
      return err;
    }
    if (hdr.Version() != kProtoVersion) {
      logger_.TryPrintf("[ERR] skein: Invalid protocol version: {}", hdr.Version());
      return kErrInvalidVersion;
    }
    base::Error err;
    switch (static_cast<MsgType>(hdr.MsgType())) {
      case MsgType::Data:
      case MsgType::WindowUpdate:
        err = handleStreamMessage(hdr);
        break;
      case MsgType::Ping:
        err = handlePing(hdr);
        break;
      case MsgType::GoAway:
        err = handleGoAway(hdr);
        break;
      default:
        return kErrInvalidMsgType;
    }
    if (err) return err;
  }
}

base::Error Session::handleStreamMessage(const header& hdr) {
  uint32_t id = hdr.StreamID();
  uint16_t flags = hdr.Flags();
  if (flags & SYN) {
    if (auto err = incomingStream(id)) return err;
  }

  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(streamLock_);
    auto it = streams_.find(id);
    if (it != streams_.end()) stream = it->second;
  }

  bool isData = hdr.MsgType() == static_cast<uint8_t>(MsgType::Data);
  if (!stream) {
    if (isData && hdr.Length() > 0) {
      discardLog_.Printf("[WARN] skein: Discarding data for stream: {}", id);
      if (auto err = bufRead_->Discard(hdr.Length())) {
        logger_.TryPrintf("[ERR] skein: Failed to discard data: {}", err);
      }
    } else {
      missingStreamLog_.Printf("[WARN] skein: frame for missing stream: {}", hdr.String());
    }
    return base::Error();
  }

  base::Error err = isData ? stream->readData(hdr, flags, *bufRead_)
                           : stream->incrSendWindow(hdr, flags);
  if (err) sendGoAwayBeforeExit(GoAwayCode::ProtocolError);
  return err;
}

base::Error Session::handlePing(const header& hdr) {
  uint32_t id = hdr.Length();
  if (hdr.Flags() & SYN) {
    queuePingReply(id);
    return base::Error();
  }
  std::lock_guard<std::mutex> lock(pingLock_);
  auto it = pings_.find(id);
  if (it != pings_.end()) {
    it->second->fired = true;
    pings_.erase(it);
    pingCv_.notify_all();
  }
  return base::Error();
}

base::Error Session::handleGoAway(const header& hdr) {
  switch (hdr.Length()) {
    case static_cast<uint32_t>(GoAwayCode::Normal):
      remoteGoAway_.store(1);
      return base::Error();
    case static_cast<uint32_t>(GoAwayCode::ProtocolError):
      logger_.TryPrint("[ERR] skein: received protocol error go away");
      return base::Error::New("skein protocol error");
    case static_cast<uint32_t>(GoAwayCode::InternalError):
      logger_.TryPrint("[ERR] skein: received internal error go away");
      return base::Error::New("remote skein internal error");
    default:
      logger_.TryPrint("[ERR] skein: received unexpected go away");
      return base::Error::New("unexpected go away received");
  }
}

// ---- waking readers ----

namespace {

// How long the waker watches for more wakes before it sleeps.
constexpr base::Duration kWakerWatch = std::chrono::microseconds(50);
// Frames in a row, each found with the next one's header behind it, that call the waker up.
constexpr int kWakerBurst = 8;

}  // namespace

bool Session::deferWake(std::shared_ptr<Stream> stream) {
  const bool running = wakerThread_.joinable();
  if (running) {
    std::lock_guard<std::mutex> lock(wakeLock_);
    if (wakerAwake_ && !wakerStop_) {
      wakes_.push_back(std::move(stream));
      wakesPending_.store(true, std::memory_order_release);
      return true;
    }
  }
  // The waker sleeps (or has not started), and calling it up for this one wake would only add
  // a hop: the receive thread wakes this reader itself, and a run of such frames calls the
  // waker up for the ones that follow.
  if (++wakeBurst_ < kWakerBurst || (wakerTried_ && !running)) return false;
  wakeBurst_ = 0;
  if (!running) {
    wakerTried_ = true;
    auto [thread, err] = base::StartThread([this] {
      tlsSession = this;
      wake();
    });
    if (err) return false;  // the receive thread goes on waking readers itself
    wakerThread_ = std::move(thread);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(wakeLock_);
    wakerCalled_ = true;
  }
  wakeCv_.notify_one();
  return false;
}

// The waker: wakes the readers handed to it, in order, until the session ends (those handed
// over by then are woken too).
void Session::wake() {
  std::vector<std::shared_ptr<Stream>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeLock_);
      if (wakes_.empty()) {
        if (wakerStop_) return;
        lock.unlock();
        base::WatchUntil(base::Clock::now() + kWakerWatch,
                         [&] { return wakesPending_.load(std::memory_order_acquire); });
        lock.lock();
        if (wakes_.empty() && !wakerStop_) {
          wakerAwake_ = false;
          wakeCv_.wait(lock, [&] { return !wakes_.empty() || wakerStop_ || wakerCalled_; });
          wakerAwake_ = true;
          wakerCalled_ = false;
        }
      }
      batch.swap(wakes_);
      wakesPending_.store(false, std::memory_order_relaxed);
    }
    for (auto& stream : batch) stream->notifyReader();
    batch.clear();
  }
}

// ---- pings and keep-alive ----

base::Result<base::Duration> Session::Ping() {
  pingWaiter waiter;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(pingLock_);
    id = pingID_++;
    pings_[id] = &waiter;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(pingLock_);
    pings_.erase(id);
  };

  header hdr;
  hdr.encode(MsgType::Ping, SYN, 0, id);
  if (auto err = waitForSendErr(hdr, nullptr, 0)) {
    forget();
    return {base::Duration::zero(), err};
  }
  auto sent = base::Clock::now();

  std::unique_lock<std::mutex> lock(pingLock_);
  pingCv_.wait_until(lock, sent + config_.ConnectionWriteTimeout,
                     [&] { return waiter.fired || shutdownFired(); });
  if (waiter.fired) return {base::Clock::now() - sent, base::Error()};
  pings_.erase(id);
  return {base::Duration::zero(), shutdownFired() ? kErrSessionShutdown : kErrTimeout};
}

void Session::keepalive() {
  for (;;) {
    if (shutdownCh_.WaitFor(config_.KeepAliveInterval)) return;
    auto [rtt, err] = Ping();
    if (err) {
      // A ping cut short by a shutdown that has already happened says nothing about the peer.
      if (shutdownFired()) return;
      // The session ends first: whatever happens to the line, the dead connection is let go.
      exitErr(kErrKeepAliveTimeout);
      logger_.TryPrintf("[ERR] skein: keepalive failed: {}", err);
      return;
    }
  }
}

// ---- shutdown ----

void Session::exitErr(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(shutdownLock_);
    if (!shutdownErr_) shutdownErr_ = err;
  }
  Close();
}

void Session::wakeAllForShutdown() {
  shut_.store(true, std::memory_order_release);
  shutdownCh_.Close();
  {
    std::lock_guard<std::mutex> lock(wakeLock_);
    wakerStop_ = true;
  }
  wakeCv_.notify_all();
  // Each waiter checks shut_ under its own lock; taking the lock before notifying means none
  // can check, miss the change and then sleep through the wake.
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    sendCv_.notify_all();
    sendSpaceCv_.notify_all();
    controlSpaceCv_.notify_all();
    // A frame's waiter checks shut_ under the frame's own lock.
    auto wakeWaiter = [](sendReady& frame) {
      { std::lock_guard<std::mutex> flock(frame.mu); }
      frame.done.notify_all();
    };
    for (auto& frame : sendCh_) wakeWaiter(*frame);
    for (auto& frame : batch_) wakeWaiter(*frame);
  }
  {
    std::lock_guard<std::mutex> lock(synLock_);
    synCv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(acceptLock_);
    acceptCv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(pingLock_);
    pingCv_.notify_all();
  }
}

base::Error Session::Close() {
  {
    std::lock_guard<std::mutex> lock(shutdownLock_);
    if (shutdown_) {
      // Already shut down; a caller outside the session's own threads still reaps them.
    } else {
      shutdown_ = true;
      if (!shutdownErr_) shutdownErr_ = kErrSessionShutdown;
      wakeAllForShutdown();
      conn_->Close();
      recvDoneCh_.Wait();
      // The receive thread has ended, so no frame handler holds a stream lock now. The table
      // is copied first so that no stream lock is ever taken under streamLock_.
      std::vector<std::shared_ptr<Stream>> streams;
      {
        std::lock_guard<std::mutex> slock(streamLock_);
        streams.reserve(streams_.size());
        for (auto& [id, stream] : streams_) streams.push_back(stream);
      }
      for (auto& stream : streams) stream->forceClose();
    }
  }
  joinThreads();
  return base::Error();
}

void Session::joinThreads() {
  // The session's own threads never join: two of them ending the session at once would wait
  // for each other. The user's Close or the destructor reaps them.
  if (tlsSession == this) return;
  std::lock_guard<std::mutex> lock(joinLock_);
  for (auto* t : {&recvThread_, &wakerThread_, &sendThread_, &keepaliveThread_}) {
    if (t->joinable()) t->join();
  }
}

}  // namespace skein
