/*
 * Matches incoming streams with the accepts waiting for them, by the id that the dialling side
 * sends first and the accepting side echoes. Run reads that id and meets Accept or AcceptAsync at
 * an entry in streams_, which the first to come creates. mu_ guards the map and the callbacks in
 * its entries: taking an entry out under mu_ gives the right to run its callbacks, which happens
 * after mu_ is released. A timer thread expires entries with a deadline, and Shutdown, run once
 * the session has ended, fails what is left and waits for the tasks.
 */
#include "pluginhost/mux_broker.h"

#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/log.h"
#include "base/thread.h"

namespace pluginhost {

namespace {

// Shifts fix the wire order whatever the machine's own byte order: id 258 (0x0102) becomes the
// bytes 2, 1, 0, 0.
void PutId(uint8_t* b, uint32_t id) {
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  b[2] = static_cast<uint8_t>(id >> 16);
  b[3] = static_cast<uint8_t>(id >> 24);
}

uint32_t GetId(const uint8_t* b) {
  // Each byte is widened before its shift; as a plain int, a top byte of 128 or more would be
  // shifted into the sign bit.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

base::Error WriteId(base::Conn& conn, uint32_t id) {
  uint8_t b[kBrokerIdSize];
  PutId(b, id);
  return conn.Write(b, sizeof b).err;
}

base::Result<uint32_t> ReadId(base::Conn& conn) {
  uint8_t b[kBrokerIdSize];
  if (base::Error err = base::ReadFull(conn, b, sizeof b)) return {0, err};
  return {GetId(b), base::Error()};
}

// Shutdown reports this error too, so a caller cannot tell a broker that ended from a peer that
// never dialled.
const base::Error kErrAcceptTimeout = base::Error::New("timeout waiting for accept");

}  // namespace

MuxBroker::MuxBroker(std::shared_ptr<skein::Session> session) : session_(std::move(session)) {}

MuxBroker::~MuxBroker() { Shutdown(); }

// fetch_add returns the old value, hence the + 1: the counter starts at 0 and the first id is 1.
// Relaxed order is enough because the number only has to be unique and publishes no other data.
uint32_t MuxBroker::NextId() { return nextId_.fetch_add(1, std::memory_order_relaxed) + 1; }

base::Result<StreamPtr> MuxBroker::Dial(uint32_t id) {
  auto [stream, err] = session_->OpenStream();
  if (err) return {nullptr, err};
  if (base::Error werr = WriteId(*stream, id)) {
    stream->Close();
    return {nullptr, werr};
  }
  auto [ack, rerr] = ReadId(*stream);
  if (rerr) {
    stream->Close();
    return {nullptr, rerr};
  }
  if (ack != id) {
    stream->Close();
    return {nullptr, base::Errorf("bad ack: {} (expected {})", ack, id)};
  }
  return {stream, base::Error()};
}

base::Result<StreamPtr> MuxBroker::Accept(uint32_t id) {
  PendingPtr entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = getStreamLocked(id);
    // Counted under the same lock as the lookup, for HasWaitingAccept. The wait itself must run
    // without mu_, which Run needs to find this entry.
    ++entry->sync_waiters;
  }
  std::optional<StreamPtr> stream = entry->ch.PopFor(kBrokerAcceptTimeout);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --entry->sync_waiters;
  }
  // Each id is used once: taken or given up, its entry goes.
  removeStream(id, entry);
  // Empty after the timeout, and also when Shutdown closed the queue.
  if (!stream) return {nullptr, kErrAcceptTimeout};
  entry->doneCh.Close();
  if (base::Error err = WriteId(**stream, id)) {
    (*stream)->Close();
    return {nullptr, err};
  }
  return {*stream, base::Error()};
}

void MuxBroker::AcceptAndServe(uint32_t id, rpc::Service service) {
  auto [stream, err] = Accept(id);
  if (err) {
    base::Log().TryPrintf("[ERR] plugin: plugin acceptAndServe error: {}", err);
    return;
  }
  serve(stream, "Plugin", std::move(service));
}

void MuxBroker::AcceptAsync(uint32_t id, std::function<void(StreamPtr)> use,
                            std::function<void(base::Error)> failed) {
  PendingPtr entry;
  std::optional<StreamPtr> ready;
  base::Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = getStreamLocked(id);
    if (shut_) {
      err = kErrAcceptTimeout;
    } else if ((ready = entry->ch.TryPop())) {
      streams_.erase(id);
    } else if (!(err = armLocked(entry, base::DeadlineAfter(kBrokerAcceptTimeout)))) {
      // The callbacks are moved only once the timer is armed; had arming failed, failed would
      // still be needed below.
      entry->use = std::move(use);
      entry->failed = std::move(failed);
      return;
    } else {
      streams_.erase(id);
    }
  }
  // Past this point mu_ is released, so failed may call the broker again without deadlock.
  if (err) {
    failed(err);
    return;
  }
  entry->doneCh.Close();
  startUse(id, std::move(*ready), std::move(use), std::move(failed));
}

void MuxBroker::AcceptAndServeAsync(uint32_t id, rpc::Service service) {
  // std::function needs a copyable callable, and a lambda's captures are const by default. The
  // shared pointer satisfies both and still lets the service be moved out, which is sound because
  // use runs at most once.
  auto shared = std::make_shared<rpc::Service>(std::move(service));
  AcceptAsync(
      id, [shared](StreamPtr stream) { serve(std::move(stream), "Plugin", std::move(*shared)); },
      [](base::Error err) {
        base::Log().TryPrintf("[ERR] plugin: plugin acceptAndServe error: {}", err);
      });
}

void MuxBroker::startUse(uint32_t id, StreamPtr stream, std::function<void(StreamPtr)> use,
                         std::function<void(base::Error)> failed) {
  // stream and failed are copied into the task, not moved, because both are needed below when no
  // thread can be started. The acknowledgement is written on the task so that a slow write does
  // not hold up Run.
  base::Error err = Go([id, stream, use = std::move(use), failed]() mutable {
    if (base::Error werr = WriteId(*stream, id)) {
      stream->Close();
      failed(werr);
      return;
    }
    use(std::move(stream));
  });
  if (err) {
    stream->Close();
    failed(err);
  }
}

void MuxBroker::Run() {
  for (;;) {
    auto [stream, err] = session_->AcceptStream();
    if (err) return;
    // A bounded wait for the id: the loop serves every stream of the session, so one peer
    // stream that never names its id must not hold up all the ones after it.
    stream->SetReadDeadline(base::DeadlineAfter(kBrokerIdReadTimeout));
    auto [id, rerr] = ReadId(*stream);
    // The limit covers the id alone; later reads on the stream may rightly wait much longer.
    stream->SetReadDeadline(base::TimePoint{});
    if (rerr) {
      stream->Close();
      continue;
    }
    PendingPtr entry;
    std::function<void(StreamPtr)> use;
    std::function<void(base::Error)> failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      entry = getStreamLocked(id);
      if (entry->use) {
        // Moving the callbacks out and erasing the entry in one locked step keeps the timer and
        // Shutdown from also calling failed.
        use = std::move(entry->use);
        failed = std::move(entry->failed);
        streams_.erase(id);
      }
    }
    if (use) {
      entry->doneCh.Close();
      startUse(id, stream, std::move(use), std::move(failed));
      continue;
    }
    // The one slot is taken (a second stream for the same id) or the broker is shutting
    // down: the dialler would wait for an acknowledgement forever, so end its stream now.
    if (!entry->ch.TryPush(stream)) {
      stream->Close();
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // An Accept may have taken the stream since the push, and the id may even have a new entry, so
    // the entry is compared as well as the id.
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second != entry) continue;  // already taken
    // Nobody would ever close an unclaimed stream without the timer: close it now.
    if (armLocked(entry, base::DeadlineAfter(kBrokerAcceptTimeout))) {
      streams_.erase(it);
      if (auto s = entry->ch.TryPop()) (*s)->Close();
    }
  }
}

base::Error MuxBroker::Close() { return session_->Close(); }

void MuxBroker::Shutdown() {
  std::map<uint32_t, PendingPtr> pending;
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set in the same locked step as the swap: from here getStreamLocked hands out closed entries
    // and adds none to the map.
    shut_ = true;
    pending.swap(streams_);
    timer = std::move(timer_);
  }
  timer_cv_.notify_all();
  // Joined without mu_, which timerLoop must take again before it can see shut_ and return.
  if (timer.joinable()) timer.join();
  for (auto& [id, entry] : pending) {
    // Closing comes before draining, so no stream can be queued after the drain; it also wakes an
    // Accept blocked on the queue.
    entry->ch.Close();
    while (auto s = entry->ch.TryPop()) (*s)->Close();
    if (entry->failed) entry->failed(kErrAcceptTimeout);
  }
  tasks_.Wait();
}

bool MuxBroker::HasWaitingStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Looks up with find, not getStreamLocked, so that asking does not create an entry.
  auto it = streams_.find(id);
  return it != streams_.end() && it->second->ch.size() > 0;
}

bool MuxBroker::HasWaitingAccept(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(id);
  return it != streams_.end() && (it->second->sync_waiters > 0 || it->second->use);
}

MuxBroker::PendingPtr MuxBroker::getStreamLocked(uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  auto entry = std::make_shared<muxBrokerPending>();
  // After Shutdown nothing would ever take a queued stream: hand out a closed entry.
  if (shut_) {
    entry->ch.Close();
  } else {
    streams_.emplace(id, entry);
  }
  return entry;
}

void MuxBroker::removeStream(uint32_t id, const PendingPtr& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(id);
  // The timer may have dropped this entry already and the id gained another, which must stay.
  if (it != streams_.end() && it->second == entry) streams_.erase(it);
}

base::Error MuxBroker::armLocked(const PendingPtr& entry, base::TimePoint expires) {
  if (shut_) return kErrAcceptTimeout;
  if (!timer_running_) {
    // A timer that found nothing left to wait for has ended or is about to; it takes mu_ no
    // more, so it can be joined here.
    if (timer_.joinable()) timer_.join();
    auto [thread, err] = base::StartThread([this] { timerLoop(); });
    if (err) return err;
    timer_ = std::move(thread);
    timer_running_ = true;
  }
  // Set only when a timer is sure to run; the notify makes a sleeping loop work out its next
  // wake-up again.
  entry->expires = expires;
  timer_cv_.notify_one();
  return base::Error();
}

// Each pass collects the expired entries and finds the earliest deadline left. With deadlines at 5
// s and 8 s and a wake-up at 6 s, the first is expired, the map is scanned again, and the loop
// sleeps until 8 s.
void MuxBroker::timerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (shut_) {
      timer_running_ = false;
      return;
    }
    base::TimePoint now = base::Clock::now();
    std::vector<PendingPtr> expired;
    std::optional<base::TimePoint> next;
    for (auto it = streams_.begin(); it != streams_.end();) {
      const auto& expires = it->second->expires;
      if (expires && *expires <= now) {
        expired.push_back(it->second);
        it = streams_.erase(it);
        continue;
      }
      if (expires && (!next || *expires < *next)) next = expires;
      ++it;
    }
    if (!expired.empty()) {
      // Callbacks and closes run unlocked; the map may change meanwhile, hence the fresh scan
      // afterwards.
      lock.unlock();
      for (const auto& entry : expired) {
        if (entry->failed) {
          entry->failed(kErrAcceptTimeout);
        } else if (auto s = entry->ch.TryPop()) {
          // Never blocks: an Accept may have taken the stream between the deadline and here.
          (*s)->Close();
        }
      }
      lock.lock();
      continue;
    }
    if (!next) {
      // Entries of blocking Accepts alone carry no deadline, as those time their own wait. The
      // flag is cleared under mu_, so armLocked cannot rely on a loop that is leaving.
      timer_running_ = false;
      return;
    }
    timer_cv_.wait_until(lock, *next);
  }
}

void serve(std::shared_ptr<base::Conn> stream, const std::string& name, rpc::Service service) {
  rpc::Server server;
  if (base::Error err = server.Register(name, std::move(service))) {
    base::Log().TryPrintf("[ERR] tether: plugin dispense error: {}", err);
    // ServeConn is not reached on this path, so the stream has to be closed here.
    stream->Close();
    return;
  }
  server.ServeConn(std::move(stream));
}

}  // namespace pluginhost
