#include "pluginhost/mux_broker.h"

#include <utility>

#include "base/conn.h"
#include "base/log.h"

namespace pluginhost {

namespace {

void PutId(uint8_t* b, uint32_t id) {
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  b[2] = static_cast<uint8_t>(id >> 16);
  b[3] = static_cast<uint8_t>(id >> 24);
}

uint32_t GetId(const uint8_t* b) {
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

const base::Error kErrAcceptTimeout = base::Error::New("timeout waiting for accept");

}  // namespace

MuxBroker::MuxBroker(std::shared_ptr<skein::Session> session) : session_(std::move(session)) {}

MuxBroker::~MuxBroker() { Shutdown(); }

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
  PendingPtr entry = getStream(id);
  std::optional<StreamPtr> stream = entry->ch.PopFor(kBrokerAcceptTimeout);
  if (!stream) {
    removeStream(id, entry);
    return {nullptr, kErrAcceptTimeout};
  }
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
    base::Log().Printf("[ERR] plugin: plugin acceptAndServe error: {}", err);
    return;
  }
  serve(stream, "Plugin", std::move(service));
}

void MuxBroker::Run() {
  for (;;) {
    auto [stream, err] = session_->AcceptStream();
    if (err) return;
    // A bounded wait for the id: the loop serves every stream of the session, so one peer
    // stream that never names its id must not hold up all the ones after it.
    stream->SetReadDeadline(base::DeadlineAfter(kBrokerIdReadTimeout));
    auto [id, rerr] = ReadId(*stream);
    stream->SetReadDeadline(base::TimePoint{});
    if (rerr) {
      stream->Close();
      continue;
    }
    PendingPtr entry = getStream(id);
    // The one slot is taken (a second stream for the same id) or the broker is shutting
    // down: the dialler would wait for an acknowledgement forever, so end its stream now.
    if (!entry->ch.TryPush(stream)) {
      stream->Close();
      continue;
    }
    base::TimePoint arrived = base::Clock::now();
    Go([this, id = id, entry = std::move(entry), arrived] { timeoutWait(id, entry, arrived); });
  }
}

base::Error MuxBroker::Close() { return session_->Close(); }

void MuxBroker::Shutdown() {
  std::map<uint32_t, PendingPtr> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_ = true;
    pending.swap(streams_);
  }
  closing_.Close();
  for (auto& [id, entry] : pending) {
    entry->ch.Close();
    while (auto s = entry->ch.TryPop()) (*s)->Close();
  }
  tasks_.Wait();
}

MuxBroker::PendingPtr MuxBroker::getStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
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
  if (it != streams_.end() && it->second == entry) streams_.erase(it);
}

void MuxBroker::timeoutWait(uint32_t id, PendingPtr entry, base::TimePoint arrived) {
  int which = base::WaitAny({&entry->doneCh, &closing_}, arrived + kBrokerAcceptTimeout);
  removeStream(id, entry);
  if (which == 0) return;
  // Never blocks: Accept may have taken the stream between the deadline and here.
  if (auto s = entry->ch.TryPop()) (*s)->Close();
}

void serve(std::shared_ptr<base::Conn> stream, const std::string& name, rpc::Service service) {
  rpc::Server server;
  if (base::Error err = server.Register(name, std::move(service))) {
    base::Log().Printf("[ERR] tether: plugin dispense error: {}", err);
    stream->Close();
    return;
  }
  server.ServeConn(std::move(stream));
}

}  // namespace pluginhost
