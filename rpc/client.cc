#include "rpc/client.h"

#include <utility>
#include <vector>

#include "base/thread.h"
#include "rpc/framing.h"

namespace rpc {

const base::Error kErrShutdown = base::Error::New("rpc: connection is shut down");

struct Client::Pending {
  bool done = false;
  std::string body;
  base::Error err;
  std::condition_variable cv;
};

Client::Client(std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {
  auto [reader, err] = base::StartThread([this] { ReadLoop(); });
  if (err) {
    start_err_ = base::Errorf("rpc: {}", err.Text());
    ended_ = true;
    return;
  }
  reader_ = std::move(reader);
}

Client::~Client() { Close(); }

base::Result<std::string> Client::CallRaw(std::string_view service_method,
                                          std::string_view body) {
  if (body.size() > kMaxPartSize) {
    return {std::string(),
            base::Errorf("rpc: argument of {} bytes exceeds the limit of {} bytes", body.size(),
                         kMaxPartSize)};
  }
  auto p = std::make_shared<Pending>();
  RequestHeader h;
  h.ServiceMethod = std::string(service_method);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return {std::string(), start_err_ ? start_err_ : kErrShutdown};
    h.Seq = next_seq_++;
    pending_.emplace(h.Seq, p);
  }
  auto [header, herr] = Encode(h);
  std::string msg;
  if (!herr) {
    msg.reserve(2 * kPartLengthSize + header.size() + body.size());
    AppendPart(msg, header);
    AppendPart(msg, body);
  }
  base::Error werr = herr;
  if (!werr) {
    std::lock_guard<std::mutex> lock(write_mu_);
    werr = conn_->Write(msg.data(), msg.size()).err;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (werr) {
    // The reader may have answered (or failed) the call meanwhile; either way it is over.
    pending_.erase(h.Seq);
    return {std::string(), closing_ ? kErrShutdown : werr};
  }
  p->cv.wait(lock, [&] { return p->done; });
  if (p->err) return {std::string(), p->err};
  return {std::move(p->body), base::Error()};
}

void Client::ReadLoop() {
  base::Error reason;
  for (;;) {
    auto [header_bytes, herr] = ReadPart(*conn_);
    if (herr) {
      reason = herr == base::kEOF ? base::kErrUnexpectedEOF : herr;
      break;
    }
    ResponseHeader h;
    if (base::Error derr = Decode(header_bytes, h)) {
      reason = derr;
      break;
    }
    auto [body, berr] = ReadPart(*conn_);
    if (berr) {
      reason = berr == base::kEOF ? base::kErrUnexpectedEOF : berr;
      break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(h.Seq);
    if (it == pending_.end()) continue;  // a call whose write failed; nobody waits for it
    std::shared_ptr<Pending> p = std::move(it->second);
    pending_.erase(it);
    if (!h.Error.empty()) {
      p->err = base::Error(std::make_shared<ServerError>(std::move(h.Error)));
    } else {
      p->body = std::move(body);
    }
    p->done = true;
    p->cv.notify_all();
  }
  Terminate(reason);
}

void Client::Terminate(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  if (closing_) err = kErrShutdown;
  for (auto& [seq, p] : pending_) {
    p->err = err;
    p->done = true;
    p->cv.notify_all();
  }
  pending_.clear();
}

base::Error Client::Close() {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  close_err_ = conn_->Close();
  if (reader_.joinable()) reader_.join();
  return close_err_;
}

}  // namespace rpc
