#pragma once
// An RPC client over one byte stream: concurrent calls, replies matched by Seq.
//
//   rpc::Client client(stream);
//   uint32_t id = 0;
//   base::Error err = client.Call("Dispenser.Dispense", std::string("provider"), id);
//   if (auto* se = err.As<rpc::ServerError>()) ...   // the server's Error text
//   client.Close();                           // also done by the destructor
//
// Call encodes the argument, sends the request, waits for the response with the same Seq and
// decodes its body into reply (which should be a fresh value). It returns:
//   - a ServerError holding the response's Error text when the server answered with one;
//   - the decode error when the reply body does not decode into Reply;
//   - kErrShutdown when the client was closed or the stream had ended before the call;
//   - when the stream ends (or fails, or sends something undecodable) while calls wait, every
//     waiting call fails with the reason (kErrUnexpectedEOF for the end of the stream).
//
// The Client has no thread of its own: a waiting call reads the stream itself while no other
// call does, so an answer reaches its caller without a hand-over between threads; answers for
// other calls are handed to them, and when the reading call has its answer it passes the
// reading on to a call still waiting. With no call waiting nobody reads, so the end of the
// stream is seen by the next call.
//
// Ownership: the Client owns the stream; Close (or the destructor) closes the stream, fails
// the waiting calls and returns once no call is reading. All methods may be called from any
// thread, Call from many at once; Close must not be called from inside a Call.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "rpc/codec.h"
#include "rpc/framing.h"

namespace rpc {

// Calls made on a closed client, and calls waiting when Close was called.
extern const base::Error kErrShutdown;

// The error text a server sent back in a response header.
class ServerError : public base::ErrorObject {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class Client {
 public:
  // conn must not be null.
  explicit Client(std::shared_ptr<base::Conn> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  template <class Args, class Reply>
  base::Error Call(std::string_view service_method, const Args& args, Reply& reply) {
    auto [body, err] = Encode(args);
    if (err) return err;
    auto [reply_body, cerr] = CallRaw(service_method, body);
    if (cerr) return cerr;
    return Decode(reply_body, reply);
  }

  // A call with an encoded argument; yields the encoded reply.
  base::Result<std::string> CallRaw(std::string_view service_method, std::string_view body);

  // Ends the stream; waiting and later calls fail. Returns the stream's Close error.
  base::Error Close();

 private:
  struct Pending;
  // Reads one response; called only by the call that is reading, without the lock.
  base::Error ReadResponse(ResponseHeader& h, std::string& body);
  // Hands a response to its call (under mu_).
  void Deliver(ResponseHeader& h, std::string body);
  // Fails every waiting call with err and refuses new ones (under mu_).
  void TerminateLocked(base::Error err);

  std::shared_ptr<base::Conn> conn_;
  std::mutex write_mu_;  // one request's two parts go out together

  std::mutex mu_;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  bool closing_ = false;  // Close was called
  bool ended_ = false;    // the client takes no more calls
  bool reading_ = false;  // a call is reading the stream
  std::condition_variable reader_done_;  // Close waits here for the reading call to leave

  std::mutex close_mu_;
  bool closed_ = false;
  base::Error close_err_;
};

}  // namespace rpc
