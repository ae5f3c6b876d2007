#include "rpc/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <utility>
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

// The calls of one ServeConn, served by a leader/follower pool: ServeConn's own thread (the
// owner) and up to kMaxCallsRunning call threads, which start when needed and end when idle.
//
// One member at a time holds the reader role and reads requests. On a call it may run, it
// passes the role on (waking an idle member, or starting a thread, which overlaps with the
// call) and runs the call itself, so the call starts on the thread that read it and the
// reading goes on meanwhile. Otherwise (the stream's first call, kMaxCallsRunning calls
// running, or no thread to be had) the call waits in the queue for a new thread or a member
// that finishes its call; members drain the queue before they read or idle. Past the queue's
// bounds the reader holds the request and reads nothing more. Immediate calls never queue.
// After a run of calls the reader may be a call thread, with the owner waiting beside it.
// The member that meets the end of the stream drops the queue, closes the stream and runs the
// end hook; the owner then waits for the running calls and joins every thread.
class ConnCalls {
 public:
  // Finds the method of a "<service>.<method>" (see Server::Find).
  using FindFn = std::function<const Service::RawMethod*(std::string_view, std::string&, bool&)>;

  ConnCalls(std::shared_ptr<base::Conn> conn, FindFn find, std::function<void()> at_end)
      : conn_(std::move(conn)), find_(std::move(find)), at_end_(std::move(at_end)) {}
  ConnCalls(const ConnCalls&) = delete;
  ConnCalls& operator=(const ConnCalls&) = delete;

  // Serves the stream on the calling thread until it has ended, every call has finished and
  // every thread has been joined.
  void Serve() {
    Member(true);
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return threads_.empty(); });
    std::vector<std::thread> exited;
    exited.swap(exited_);
    lock.unlock();
    JoinAll(exited);
  }

 private:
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
    // A failed write means the stream is going away; the reader sees that and ends serving.
    (void)conn_->Write(msg.data(), msg.size());
  }

  // The life of every member: run queued calls while there is room, otherwise read when nobody
  // does, otherwise wait (a call thread ends after kCallThreadIdle of that; the owner stays).
  void Member(bool owner) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!queue_.empty() && running_ < kMaxCallsRunning) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        room_.notify_one();  // a place in the queue is free
        RunCounted(job, lock);
        continue;
      }
      if (ended_) break;
      if (!reader_held_) {
        reader_held_ = true;
        if (std::optional<Job> job = Lead(lock)) RunCounted(*job, lock);
        continue;
      }
      auto wake = [&] {
        return ended_ || !reader_held_ || (!queue_.empty() && running_ < kMaxCallsRunning);
      };
      ++idle_;
      bool woken = true;
      if (owner) {
        work_.wait(lock, wake);
      } else {
        woken = work_.wait_for(lock, kCallThreadIdle, wake);
      }
      --idle_;
      if (!woken) break;
    }
    if (!owner) --workers_;
  }

  // Reads requests while holding the reader role. Returns, with the lock held, a call for this
  // thread to run once the role has been passed on, or nothing when serving has ended.
  std::optional<Job> Lead(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      std::vector<std::thread> exited;
      exited.swap(exited_);
      lock.unlock();
      JoinAll(exited);
      Job job;
      bool immediate = false;
      std::string error;
      if (!ReadRequest(job, immediate, error)) {
        lock.lock();
        End(lock);
        return std::nullopt;
      }
      if (!job.method) {
        Respond(job.req, CallOutcome{std::string(), std::move(error)});
      } else if (immediate) {
        RunNow(std::move(job));
      } else {
        lock.lock();
        if (Take(job, lock)) return job;
        continue;
      }
      lock.lock();
    }
  }

  // Reads the next request; false when serving ends (the end of the stream, a header that
  // does not decode, an over-long part). A request for an unknown method has no method and
  // error says why.
  bool ReadRequest(Job& job, bool& immediate, std::string& error) {
    auto [header_bytes, herr] = ReadPart(*conn_);
    if (herr || Decode(header_bytes, job.req)) return false;
    auto [body, berr] = ReadPart(*conn_);
    if (berr) return false;
    job.body = std::move(body);
    job.method = find_(job.req.ServiceMethod, error, immediate);
    return true;
  }

  // Admits a call read by the reader, first waiting until it fits the bounds (the stream is
  // not read meanwhile). True when the reader is to run it itself: the reader role has then
  // been passed on and the call counts as running. Otherwise the call is queued for a member
  // that is idle, starts or finishes a call, or, when there is none, answered with an error.
  bool Take(Job& job, std::unique_lock<std::mutex>& lock) {
    const size_t size = job.body.size();
    room_.wait(lock, [&] { return Fits(size); });
    held_bytes_ += size;
    bool start_failed = false;
    if (queue_.empty() && running_ < kMaxCallsRunning) {
      if (idle_ > 0) {
        reader_held_ = false;
        wake_idle_ = true;
        ++running_;
        return true;
      }
      // While the stream has no call thread, a call goes to a new one and the reader reads on:
      // a stream that serves a single call is then read by its owner alone again once that
      // thread has idled out.
      if (workers_ > 0 && workers_ < kMaxCallsRunning) {
        if (!StartWorkerLocked()) {
          reader_held_ = false;
          ++running_;
          return true;
        }
        start_failed = true;
      }
    }
    queue_.push_back(std::move(job));
    if (running_ >= kMaxCallsRunning) return false;  // a finishing call's thread takes it
    if (idle_ > 0) {
      work_.notify_one();
      return false;
    }
    if (!start_failed && workers_ < kMaxCallsRunning && !StartWorkerLocked()) return false;
    if (workers_ == 0) {
      // The owner reads, alone, and no thread starts: nobody would ever take the call.
      Job lost = std::move(queue_.back());
      queue_.pop_back();
      held_bytes_ -= size;
      lock.unlock();
      Respond(lost.req, CallOutcome{std::string(), kNoThreadText});
      lock.lock();
    }
    return false;
  }

  // The reader has met the end of serving: nobody reads any more, the queued calls are dropped
  // (no one can hear their answers), and the stream is closed before the end hook runs.
  void End(std::unique_lock<std::mutex>& lock) {
    ended_ = true;
    for (const Job& job : queue_) held_bytes_ -= job.body.size();
    queue_.clear();
    work_.notify_all();
    lock.unlock();
    at_end_();
    lock.lock();
  }

  // Runs a call counted in running_, without the lock.
  void RunCounted(Job& job, std::unique_lock<std::mutex>& lock) {
    // Woken after the unlock, the new reader does not wait for the lock first.
    const bool wake = std::exchange(wake_idle_, false);
    lock.unlock();
    if (wake) work_.notify_one();
    Run(job);
    const size_t size = job.body.size();
    job = Job();
    lock.lock();
    --running_;
    held_bytes_ -= size;
    room_.notify_one();  // and its bytes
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

  bool Fits(size_t size) const {
    if (queue_.empty() && held_bytes_ == 0) return true;
    return queue_.size() < kMaxCallsQueued && held_bytes_ + size <= kMaxCallBytesHeld;
  }

  void Run(Job& job) { Respond(job.req, (*job.method)(job.body)); }

  base::Error StartWorkerLocked() {
    base::Error err = StartLocked([this] { Member(false); });
    if (!err) ++workers_;
    return err;
  }

  // Starts fn on a new thread kept in threads_; the error when it could not start. fn runs
  // without the lock. The thread hands itself to exited_ as it ends, for the reader or Serve
  // to join.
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

  static void JoinAll(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }

  std::shared_ptr<base::Conn> conn_;
  const FindFn find_;
  const std::function<void()> at_end_;
  std::mutex write_mu_;

  std::mutex mu_;
  std::condition_variable work_;  // idle members wait for the reader role or a queued call
  std::condition_variable room_;  // the reader waits for the bounds to take a call
  std::condition_variable done_;  // Serve waits for threads_ to empty
  std::deque<Job> queue_;
  size_t held_bytes_ = 0;  // request bytes of queued and running calls
  size_t running_ = 0;     // calls running on members
  size_t workers_ = 0;     // call threads alive (members besides the owner)
  size_t idle_ = 0;        // members waiting for work
  size_t immediate_ = 0;   // immediate calls running on threads of their own
  bool reader_held_ = false;
  bool wake_idle_ = false;  // the reader role was left to an idle member, still to be woken
  bool ended_ = false;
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
  auto find = [this](std::string_view service_method, std::string& error, bool& immediate) {
    return Find(service_method, error, immediate);
  };
  auto at_end = [this, conn] {
    conn->Close();
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [name, service] : services_) {
        if (service->on_stream_end_) hooks.push_back(service->on_stream_end_);
      }
    }
    for (const auto& hook : hooks) hook();
  };
  ConnCalls(conn, find, at_end).Serve();
}

}  // namespace rpc
