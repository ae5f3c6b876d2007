#pragma once
// MuxBroker pairs streams of one multiplexed session by a number (a broker id). One side
// reserves an id with NextId and passes it to the other side inside an RPC call; the other
// side opens a stream with Dial(id); the reserving side takes that stream with Accept(id).
//
// Id exchange, before anything else on a brokered stream (little-endian, unlike the
// multiplexer's own big-endian frame headers):
//
//   dialling side  -> accepting side   id:u32 LE     (4 bytes)
//   accepting side -> dialling side    id:u32 LE     (4 bytes, the acknowledgement)
//
// Then the stream carries RPC framing for the object served on it.
//
// Ownership: the broker shares the session with its connection's owner. Run is the broker's
// loop over incoming streams, run on one thread for the life of the session. Waiting costs no
// thread: the deadlines of every pending id (an AcceptAsync nobody dialled yet, a stream
// nobody accepted yet) are kept by one timer thread, which runs only while there are any.
// Go starts tasks the broker owns (served objects); Shutdown, called once the session has
// ended, wakes every pending Accept, fails pending AcceptAsyncs, closes streams nobody took,
// and joins the timer and the tasks. NextId, Dial, Accept, AcceptAsync and AcceptAndServe may
// be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "pluginhost/task_group.h"
#include "rpc/server.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace pluginhost {

inline constexpr size_t kBrokerIdSize = 4;
// How long Accept waits for the other side's stream, and how long an arrived stream waits for
// an Accept.
inline constexpr base::Duration kBrokerAcceptTimeout = std::chrono::seconds(5);
// How long an incoming stream may take to name its id.
inline constexpr base::Duration kBrokerIdReadTimeout = std::chrono::seconds(5);

using StreamPtr = std::shared_ptr<skein::Stream>;

class MuxBroker {
 public:
  explicit MuxBroker(std::shared_ptr<skein::Session> session);
  MuxBroker(const MuxBroker&) = delete;
  MuxBroker& operator=(const MuxBroker&) = delete;
  ~MuxBroker();

  // Reserves a new id; the first one is 1.
  uint32_t NextId();

  // Opens a stream for an id the other side reserved and waits (without a time limit) for its
  // acknowledgement.
  base::Result<StreamPtr> Dial(uint32_t id);

  // Waits at most kBrokerAcceptTimeout for the other side's stream for an id this side
  // reserved, and acknowledges it.
  base::Result<StreamPtr> Accept(uint32_t id);

  // Accept(id), then serve `service` on the stream as "Plugin" until it ends. Blocks.
  void AcceptAndServe(uint32_t id, rpc::Service service);

  // Accept without waiting: once the other side's stream for id has come, a broker task
  // acknowledges it and runs use(stream) (which may block until the stream ends). If it does
  // not come within kBrokerAcceptTimeout, or the broker shuts down first, or the task cannot
  // start, failed(error) runs instead, on one of the broker's threads; it must not block.
  void AcceptAsync(uint32_t id, std::function<void(StreamPtr)> use,
                   std::function<void(base::Error)> failed);

  // AcceptAsync, serving `service` as "Plugin" on the stream; a failure is logged as
  // AcceptAndServe logs it.
  void AcceptAndServeAsync(uint32_t id, rpc::Service service);

  // The loop over incoming streams; returns when the session has ended.
  void Run();

  // Closes the session.
  base::Error Close();

  // Starts fn as a task owned by the broker; fails when no thread can be started.
  base::Error Go(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }

  // After the session has ended: fails pending Accepts, closes unclaimed streams and joins
  // the broker's tasks. Must not be called from one of those tasks.
  void Shutdown();

  const std::shared_ptr<skein::Session>& session() const { return session_; }

  // Whether a stream for id has arrived and waits to be accepted (for tests that need the
  // stream to be there first).
  bool HasWaitingStream(uint32_t id);
  // Whether an Accept or AcceptAsync for id waits for its stream.
  bool HasWaitingAccept(uint32_t id);

 private:
  struct muxBrokerPending {
    base::Queue<StreamPtr> ch{1};
    base::Signal doneCh;
    int sync_waiters = 0;  // Accepts waiting on ch; guarded by the broker's mu_
    // An AcceptAsync waiting for the stream; guarded by the broker's mu_.
    std::function<void(StreamPtr)> use;
    std::function<void(base::Error)> failed;
    // When the timer gives up on the entry (the AcceptAsync's wait or an arrived stream's
    // wait for an Accept); unset: no timer. Guarded by the broker's mu_.
    std::optional<base::TimePoint> expires;
  };
  using PendingPtr = std::shared_ptr<muxBrokerPending>;

  // The entry for id, made when there is none; called with mu_ held.
  PendingPtr getStreamLocked(uint32_t id);
  // Removes the entry for id if it is still `entry`.
  void removeStream(uint32_t id, const PendingPtr& entry);
  // Acknowledges the stream and runs use on a broker task; failed when that goes wrong.
  void startUse(uint32_t id, StreamPtr stream, std::function<void(StreamPtr)> use,
                std::function<void(base::Error)> failed);
  // Gives the entry a deadline and makes sure the timer runs; fails (and sets nothing) when
  // the timer cannot be started or the broker is shutting down. Called with mu_ held.
  base::Error armLocked(const PendingPtr& entry, base::TimePoint expires);
  void timerLoop();

  std::atomic<uint32_t> nextId_{0};
  std::shared_ptr<skein::Session> session_;
  std::mutex mu_;
  std::condition_variable timer_cv_;  // a new or earlier deadline, or Shutdown
  std::map<uint32_t, PendingPtr> streams_;
  bool shut_ = false;            // guarded by mu_
  bool timer_running_ = false;   // guarded by mu_
  std::thread timer_;            // guarded by mu_; joined by Shutdown
  TaskGroup tasks_;
};

// Serves `service` under `name` on `stream` until the stream ends; the stream is closed on
// every way out.
void serve(std::shared_ptr<base::Conn> stream, const std::string& name, rpc::Service service);

}  // namespace pluginhost
