#include "rpc/client.h"

#include <utility>
#include <vector>

#include "rpc/framing.h"

namespace rpc {

const base::Error kErrShutdown = base::Error::New("rpc: connection is shut down");

struct Client::Pending {
  bool done = false;
  std::string body;
  base::Error err;
  std::condition_variable cv;
};

Client::Client(std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {}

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
    if (ended_) return {std::string(), kErrShutdown};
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
  // Wait for the answer, or for the stream to have no reader: then this call reads (its own
  // answer comes straight to it, and others' answers are handed on) until its answer is in.
  p->cv.wait(lock, [&] { return p->done || !reading_; });
  if (!p->done) {
    reading_ = true;
    while (!p->done) {
      lock.unlock();
      ResponseHeader rh;
      std::string rbody;
      base::Error rerr = ReadResponse(rh, rbody);
      lock.lock();
      if (rerr) {
        TerminateLocked(rerr);
        break;
      }
      Deliver(rh, std::move(rbody));
    }
    reading_ = false;
    reader_done_.notify_all();
    // Hands the reading on to a call still waiting.
    if (!pending_.empty()) pending_.begin()->second->cv.notify_one();
  }
  if (p->err) return {std::string(), p->err};
  return {std::move(p->body), base::Error()};
}

base::Error Client::ReadResponse(ResponseHeader& h, std::string& body) {
  auto [header_bytes, herr] = ReadPart(*conn_);
  if (herr) return herr == base::kEOF ? base::kErrUnexpectedEOF : herr;
  if (base::Error derr = Decode(header_bytes, h)) return derr;
  auto [b, berr] = ReadPart(*conn_);
  if (berr) return berr == base::kEOF ? base::kErrUnexpectedEOF : berr;
  body = std::move(b);
  return base::Error();
}

void Client::Deliver(ResponseHeader& h, std::string body) {
  auto it = pending_.find(h.Seq);
  if (it == pending_.end()) return;  // a call whose write failed; nobody waits for it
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

void Client::TerminateLocked(base::Error err) {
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
  // A call reading the stream sees it closed and fails every waiting call; Close returns once
  // no call is inside a read any more.
  std::unique_lock<std::mutex> lock(mu_);
  TerminateLocked(kErrShutdown);
  reader_done_.wait(lock, [&] { return !reading_; });
  return close_err_;
}

}  // namespace rpc
