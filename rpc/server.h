#pragma once
// An RPC server: services registered by name, served over byte streams.
//
//   rpc::Service svc;
//   svc.Method("Dispense", [this](std::string& name, uint32_t& id) -> base::Error {
//     if (name != "provider") return base::Errorf("unknown plugin type: {}", name);
//     id = NextId();
//     return base::Error();
//   });
//   svc.Method("Quit", [this](bool&, rpc::EmptyRecord&) { done(); return base::Error(); });
//   rpc::Server server;
//   server.Register("Dispenser", std::move(svc));
//   server.ServeConn(stream);  // blocks until the stream ends
//
// A method is a callable taking (Args&, Reply&) and returning base::Error, where Args and
// Reply have an rpc::Codec (rpc/codec.h); it is called as "<service>.<method>". The argument
// is decoded into a fresh Args and the reply starts as a fresh Reply. A non-empty error
// travels as the response's Error text and the reply is then not sent (null takes its place).
//
// Serving (rpc/framing.h has the bytes): requests are read one after another and their calls
// run on a pool of threads of the stream, so calls overlap and their responses go out as they
// finish. A request read while a thread is sending its reply is left for that thread, so a
// peer that waits for each answer before it asks again is served by one thread. The bounds
// below keep what one peer can make the server hold: requests past them wait in arrival
// order, and past the queue's bounds the stream is not read further, so the peer's writes
// are pushed back. A call that gets no thread is answered with "rpc: cannot
// start a thread for the call". Methods marked Immediate skip the queue: each runs at once on
// a thread of its own (or, when none is to be had, on the reading thread). An unknown
// service or method, or a body that does not decode into Args, is answered with an error text
// and serving goes on. A header that does not decode, an over-long part or the end of the
// stream ends serving. A reply whose encoding fails or exceeds the part limit is answered with
// an Error instead, so every request gets an answer.
//
// Ownership: ServeConn closes the stream when serving ends, drops the calls still queued (no
// one can hear their answers) and returns only after every call it started has finished, so
// no call thread outlives it. Handlers must not wait for the
// stream's end to finish. The Server must outlive its ServeConn calls. Register and ServeConn
// may be called from any thread, also while other connections are being served.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "rpc/codec.h"

namespace rpc {

// Bounds of one served stream. At most kMaxCallsRunning calls run at once, on threads that are
// reused from call to call; further requests wait in arrival order, at most kMaxCallsQueued
// of them, and the request bytes held by queued and running calls together stay within
// kMaxCallBytesHeld (one request is always admitted when nothing else is held). A request
// that does not fit is held by the reading thread, which reads nothing more until it fits.
inline constexpr size_t kMaxCallsRunning = 64;
inline constexpr size_t kMaxCallsQueued = 1024;
inline constexpr size_t kMaxCallBytesHeld = size_t{16} << 20;

// What one call produced: the encoded reply, or the text for the response's Error.
struct CallOutcome {
  std::string body;
  std::string error;
};

template <class Op>
struct MethodTraits;
template <class C, class A, class R>
struct MethodTraits<base::Error (C::*)(A, R&) const> {
  using Args = std::remove_cv_t<std::remove_reference_t<A>>;
  using Reply = R;
};
template <class C, class A, class R>
struct MethodTraits<base::Error (C::*)(A, R&)> : MethodTraits<base::Error (C::*)(A, R&) const> {};

class Service {
 public:
  // Runs one call from the argument's bytes.
  using RawMethod = std::function<CallOutcome(std::string_view args)>;

  template <class Args, class Reply>
  Service& Method(std::string name, std::function<base::Error(Args&, Reply&)> fn) {
    return Raw(std::move(name), [fn = std::move(fn)](std::string_view body) {
      CallOutcome out;
      Args args{};
      if (base::Error err = Decode(body, args)) {
        out.error = err.Text();
        return out;
      }
      Reply reply{};
      if (base::Error err = fn(args, reply)) {
        out.error = err.Text();
        if (out.error.empty()) out.error = "rpc: method failed with an empty error";
        return out;
      }
      auto [bytes, eerr] = Encode(reply);
      if (eerr) {
        out.error = eerr.Text();
      } else {
        out.body = std::move(bytes);
      }
      return out;
    });
  }

  // Any lambda or function object taking (Args& or const Args&, Reply&) and returning
  // base::Error.
  template <class F>
  Service& Method(std::string name, F fn) {
    using Traits = MethodTraits<decltype(&F::operator())>;
    return Method(std::move(name), std::function<base::Error(typename Traits::Args&,
                                                             typename Traits::Reply&)>(
                                       std::move(fn)));
  }

  // A method working on bytes directly (for forwarding, tests).
  Service& Raw(std::string name, RawMethod fn);

  // The method names, in byte order (lets a published list of methods be checked).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, fn] : methods_) names.push_back(name);
    return names;
  }

  // Marks a method as one that never waits behind queued calls (see Server): a request that
  // asks running calls to stop must reach them while they hold every call thread.
  Service& Immediate(std::string name) {
    immediate_.insert(std::move(name));
    return *this;
  }

  // Runs when a stream this service is served on has ended, before ServeConn waits for the
  // calls still running: the place to cancel work whose caller can no longer hear the answer.
  Service& OnStreamEnd(std::function<void()> fn) {
    on_stream_end_ = std::move(fn);
    return *this;
  }

 private:
  friend class Server;
  std::map<std::string, RawMethod, std::less<>> methods_;
  std::set<std::string, std::less<>> immediate_;
  std::function<void()> on_stream_end_;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a service under a name without "."; a name taken already is an error.
  base::Error Register(std::string name, Service service);

  // Serves one stream until it ends, then closes it, runs the services' OnStreamEnd hooks and
  // waits for its calls.
  void ServeConn(std::shared_ptr<base::Conn> conn);

 private:
  // Finds the method for "<service>.<method>" and whether it is immediate, or fills error
  // with the reason.
  const Service::RawMethod* Find(std::string_view service_method, std::string& error,
                                 bool& immediate) const;

  mutable std::mutex mu_;
  // Services are never removed, so a found method stays valid while the Server lives.
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services_;
};

}  // namespace rpc
