#include "rpc/server.h"

#include <atomic>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

#include "rpc/framing.h"

namespace rpc {
namespace {

// The calls of one ServeConn and the lock that keeps their responses whole.
class ConnCalls {
 public:
  explicit ConnCalls(std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {}
  ConnCalls(const ConnCalls&) = delete;
  ConnCalls& operator=(const ConnCalls&) = delete;
  ~ConnCalls() { JoinAll(); }

  void Respond(const RequestHeader& req, CallOutcome out) {
    ResponseHeader h;
    h.ServiceMethod = req.ServiceMethod;
    h.Seq = req.Seq;
    if (out.error.empty() && out.body.size() > kMaxPartSize) {
      out.error = fmt::format("rpc: reply of {} bytes exceeds the limit of {} bytes",
                              out.body.size(), kMaxPartSize);
    }
    h.Error = std::move(out.error);
    static constexpr char kNullBody[] = {'\xf6'};
    std::string_view body = h.Error.empty() ? std::string_view(out.body)
                                            : std::string_view(kNullBody, sizeof kNullBody);
    auto [header, herr] = Encode(h);
    if (herr || header.size() > kMaxPartSize) {
      // Only a ServiceMethod of nearly the part limit gets here; the peer cannot match it.
      return;
    }
    std::string msg;
    msg.reserve(2 * kPartLengthSize + header.size() + body.size());
    AppendPart(msg, header);
    AppendPart(msg, body);
    std::lock_guard<std::mutex> lock(write_mu_);
    // A failed write means the stream is going away; the read loop sees that and ends.
    (void)conn_->Write(msg.data(), msg.size());
  }

  // Runs fn on a thread of its own; false when no thread could be started.
  bool Start(std::function<void()> fn) {
    Reap();
    auto& slot = calls_.emplace_back();
    try {
      slot.thread = std::thread([&slot, fn = std::move(fn)] {
        fn();
        slot.done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      calls_.pop_back();
      return false;
    }
    return true;
  }

  void JoinAll() {
    for (auto& c : calls_) {
      if (c.thread.joinable()) c.thread.join();
    }
    calls_.clear();
  }

 private:
  struct Call {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Joins the calls that have finished, so that a long-lived stream keeps no dead threads.
  void Reap() {
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        it->thread.join();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<base::Conn> conn_;
  std::mutex write_mu_;
  std::list<Call> calls_;  // touched by the read loop only; list keeps slots in place
};

}  // namespace

Service& Service::Raw(std::string name, RawMethod fn) {
  methods_.insert_or_assign(std::move(name), std::move(fn));
  return *this;
}

Server::Server() = default;
Server::~Server() = default;

base::Error Server::Register(std::string name, Service service) {
  if (name.empty() || name.find('.') != std::string::npos) {
    return base::Errorf("rpc: bad service name \"{}\"", name);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (services_.count(name) != 0) return base::Errorf("rpc: service already defined: {}", name);
  services_.emplace(std::move(name), std::make_shared<const Service>(std::move(service)));
  return base::Error();
}

const Service::RawMethod* Server::Find(std::string_view service_method,
                                       std::string& error) const {
  const size_t dot = service_method.rfind('.');
  std::shared_ptr<const Service> svc;
  if (dot != std::string_view::npos) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = services_.find(service_method.substr(0, dot));
    if (it != services_.end()) svc = it->second;
  }
  if (!svc) {
    error = fmt::format("rpc: can't find service {}", service_method);
    return nullptr;
  }
  auto m = svc->methods_.find(service_method.substr(dot + 1));
  if (m == svc->methods_.end()) {
    error = fmt::format("rpc: can't find method {}", service_method);
    return nullptr;
  }
  return &m->second;
}

void Server::ServeConn(std::shared_ptr<base::Conn> conn) {
  ConnCalls calls(conn);
  for (;;) {
    auto [header_bytes, herr] = ReadPart(*conn);
    if (herr) break;
    RequestHeader req;
    if (Decode(header_bytes, req)) break;
    auto [body, berr] = ReadPart(*conn);
    if (berr) break;

    std::string error;
    const Service::RawMethod* method = Find(req.ServiceMethod, error);
    if (!method) {
      calls.Respond(req, CallOutcome{std::string(), std::move(error)});
      continue;
    }
    bool started = calls.Start([&calls, method, req, body = std::move(body)]() mutable {
      calls.Respond(req, (*method)(body));
    });
    if (!started) {
      calls.Respond(req, CallOutcome{std::string(), "rpc: cannot start a thread for the call"});
    }
  }
  conn->Close();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, service] : services_) {
      if (service->on_stream_end_) hooks.push_back(service->on_stream_end_);
    }
  }
  for (const auto& hook : hooks) hook();
  calls.JoinAll();
}

}  // namespace rpc
