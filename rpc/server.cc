#include "rpc/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/thread.h"
#include "rpc/framing.h"

namespace rpc {
namespace {

// How long a call thread waits for the next call before it ends.
constexpr base::Duration kCallThreadIdle = std::chrono::milliseconds(500);
// Immediate calls running on threads of their own at once; more run on the reading thread.
constexpr size_t kMaxImmediateThreads = 2;

constexpr char kNoThreadText[] = "rpc: cannot start a thread for the call";

struct Job {
  RequestHeader req;
  std::string body;
  const Service::RawMethod* method = nullptr;
};

// The calls of one ServeConn: a pool of call threads that grows to kMaxCallsRunning and
// shrinks when idle, the queue in front of it, and the lock that keeps responses whole.
//
// Submit and RunNow are called by the reading thread only; the call threads take jobs from
// the queue. Finish drops what is still queued, waits for the running calls and joins every
// thread.
class ConnCalls {
 public:
  explicit ConnCalls(std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {}
  ConnCalls(const ConnCalls&) = delete;
  ConnCalls& operator=(const ConnCalls&) = delete;
  ~ConnCalls() { Finish(); }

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

  // Queues a call for the pool, first waiting until it fits the bounds: while it waits, the
  // stream is not read.
  void Submit(Job job) {
    std::vector<std::thread> exited;
    std::unique_lock<std::mutex> lock(mu_);
    exited.swap(exited_);
    const size_t size = job.body.size();
    room_.wait(lock, [&] { return Fits(size); });
    held_bytes_ += size;
    queue_.push_back(std::move(job));
    // A thread sending its reply comes back for the next job at once: a peer that waits for
    // each answer before it asks again is served by one thread, however late that thread is
    // scheduled after its reply went out.
    if (queue_.size() > idle_ + replying_ && workers_ < kMaxCallsRunning) {
      if (!StartLocked([this] { Work(); })) {
        ++workers_;
      } else if (workers_ == 0) {
        // Nobody will take it.
        Job lost = std::move(queue_.back());
        queue_.pop_back();
        held_bytes_ -= size;
        lock.unlock();
        Respond(lost.req, CallOutcome{std::string(), kNoThreadText});
        JoinAll(exited);
        return;
      }
    }
    work_.notify_one();
    lock.unlock();
    JoinAll(exited);
  }

  // Runs a call at once, past the queue: on a thread of its own while few such calls run,
  // otherwise on the calling (reading) thread.
  void RunNow(Job job) {
    auto shared = std::make_shared<Job>(std::move(job));
    std::vector<std::thread> exited;
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      exited.swap(exited_);
      if (immediate_ < kMaxImmediateThreads && !StartLocked([this, shared] {
            Run(*shared);
            std::lock_guard<std::mutex> lock(mu_);
            --immediate_;
          })) {
        ++immediate_;
        started = true;
      }
    }
    JoinAll(exited);
    if (!started) Run(*shared);
  }

  void Finish() {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    queue_.clear();  // nobody can hear their answers any more
    work_.notify_all();
    done_.wait(lock, [&] { return threads_.empty(); });
    std::vector<std::thread> exited;
    exited.swap(exited_);
    lock.unlock();
    JoinAll(exited);
  }

 private:
  bool Fits(size_t size) const {
    if (queue_.empty() && held_bytes_ == 0) return true;
    return queue_.size() < kMaxCallsQueued && held_bytes_ + size <= kMaxCallBytesHeld;
  }

  void Run(Job& job) { Respond(job.req, (*job.method)(job.body)); }

  // Starts fn on a new thread kept in threads_; the error when it could not start. fn runs
  // without the lock. The thread hands itself to exited_ as it ends, for the next Submit or
  // Finish to join.
  base::Error StartLocked(std::function<void()> fn) {
    threads_.emplace_front();
    auto self = threads_.begin();
    auto [thread, err] = base::StartThread([this, self, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      exited_.push_back(std::move(*self));
      threads_.erase(self);
      done_.notify_all();
    });
    if (err) {
      threads_.pop_front();
      return err;
    }
    *self = std::move(thread);
    return base::Error();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty() && !closing_) {
        ++idle_;
        work_.wait_for(lock, kCallThreadIdle, [&] { return closing_ || !queue_.empty(); });
        --idle_;
      }
      if (queue_.empty()) break;  // idle too long, or the stream has ended
      Job job = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();  // a place in the queue is free
      lock.unlock();
      CallOutcome out = (*job.method)(job.body);
      lock.lock();
      ++replying_;
      lock.unlock();
      Respond(job.req, std::move(out));
      const size_t size = job.body.size();
      job = Job();
      lock.lock();
      --replying_;
      held_bytes_ -= size;
      room_.notify_one();  // and its bytes
    }
    --workers_;
  }

  static void JoinAll(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }

  std::shared_ptr<base::Conn> conn_;
  std::mutex write_mu_;

  std::mutex mu_;
  std::condition_variable work_;  // call threads wait for jobs
  std::condition_variable room_;  // the reading thread waits for the queue to take a job
  std::condition_variable done_;  // Finish waits for threads_ to empty
  std::deque<Job> queue_;
  size_t held_bytes_ = 0;  // request bytes of queued and running pool calls
  size_t workers_ = 0;     // call threads alive
  size_t idle_ = 0;        // of those, waiting for a job
  size_t replying_ = 0;    // of those, sending a reply; each takes a queued job next
  size_t immediate_ = 0;   // immediate calls running on threads of their own
  bool closing_ = false;
  std::list<std::thread> threads_;   // running threads; list keeps each one's place
  std::vector<std::thread> exited_;  // threads that have ended their work, to be joined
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

const Service::RawMethod* Server::Find(std::string_view service_method, std::string& error,
                                       bool& immediate) const {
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
  immediate = svc->immediate_.count(m->first) != 0;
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
    bool immediate = false;
    const Service::RawMethod* method = Find(req.ServiceMethod, error, immediate);
    if (!method) {
      calls.Respond(req, CallOutcome{std::string(), std::move(error)});
      continue;
    }
    Job job{std::move(req), std::move(body), method};
    if (immediate) {
      calls.RunNow(std::move(job));
    } else {
      calls.Submit(std::move(job));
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
  calls.Finish();
}

}  // namespace rpc
