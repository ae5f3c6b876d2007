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
// loop over incoming streams, run on one thread for the life of the session. Go starts tasks
// the broker owns (the waits for arrived streams, served objects); Shutdown, called once the
// session has ended, wakes every pending Accept, closes streams nobody took, and joins those
// tasks. NextId, Dial, Accept and AcceptAndServe may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

  // The loop over incoming streams; returns when the session has ended.
  void Run();

  // Closes the session.
  base::Error Close();

  // Starts fn as a task owned by the broker.
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

  // After the session has ended: fails pending Accepts, closes unclaimed streams and joins
  // the broker's tasks. Must not be called from one of those tasks.
  void Shutdown();

  const std::shared_ptr<skein::Session>& session() const { return session_; }

 private:
  struct muxBrokerPending {
    base::Queue<StreamPtr> ch{1};
    base::Signal doneCh;
  };
  using PendingPtr = std::shared_ptr<muxBrokerPending>;

  PendingPtr getStream(uint32_t id);
  // Removes the entry for id if it is still `entry`.
  void removeStream(uint32_t id, const PendingPtr& entry);
  void timeoutWait(uint32_t id, PendingPtr entry, base::TimePoint arrived);

  std::atomic<uint32_t> nextId_{0};
  std::shared_ptr<skein::Session> session_;
  std::mutex mu_;
  std::map<uint32_t, PendingPtr> streams_;
  bool shut_ = false;     // guarded by mu_
  base::Signal closing_;  // wakes timeoutWait tasks at Shutdown
  TaskGroup tasks_;
};

// Serves `service` under `name` on `stream` until the stream ends; the stream is closed on
// every way out.
void serve(std::shared_ptr<base::Conn> stream, const std::string& name, rpc::Service service);

}  // namespace pluginhost
