#pragma once
// A local stand-in for the Logentries account API: an HTTP or HTTPS server on a loopback
// port answering the account API's form POSTs (any path but the admin paths below) from an
// in-memory Account, with fault switches per request kind and a record of every API request
// received. Tests start it in-process; the le-emulator program wraps it for other processes.
//
// Admin endpoint, on the same port (JSON bodies; answers {"ok":true} or the data asked for):
//   POST /_emulator/fault     {"request": KIND, ...Fault fields...}  sets the fault of KIND
//                             ("*" for every kind without a fault of its own). Fields, each
//                             optional (see Fault): "status", "body", "location", "refuse",
//                             "reason", "not_json", "apply", "delay_ms", "omit" (list of keys),
//                             "replace" (object), "body_mib", "nest", "stall_half",
//                             "chunked_endless", "times". Only "request" given clears that
//                             kind's fault.
//   POST /_emulator/delay     {"ms": N}  every API request waits N ms before it is answered
//                             (on top of any fault's delay); 0 ends it. Also le-emulator
//                             --delay-ms N.
//   POST /_emulator/lag       {"reads": N, "ms": T}  objects created or changed from now on
//                             are left out of N reads that would show them and of every read
//                             for T ms (see Lag); {} ends it for later changes.
//   POST /_emulator/log_set   {"name": NAME, "hostname": H}  adds a log set straight into the
//                             account, as the service's web console would; answers
//                             {"ok":true,"key":KEY}.
//   POST /_emulator/log       {"logset_key": K, "name": NAME, "filename", "source", "logtype",
//                             "retention" (ms)}  adds a log the same way; {"ok":true,"key":KEY},
//                             400 when the set is unknown.
//   POST /_emulator/reset     clears every fault, the delay, the lag and the request record;
//                             the body may be empty or absent. The account is kept.
//   GET  /_emulator/count     {"requests": N, "kinds": {KIND: N, ...}}  API requests received
//                             since the start or the last reset.
//   GET  /_emulator/requests  [{"method","path","content_type","body","fields":[[k,v]...]}...]
//   GET  /_emulator/state     the account as stored in the state file
//
// Start/Stop and every other method are thread-safe. Stop (or the destructor) cuts delayed
// and stalled answers short, closes the listener and joins the server's threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sync.h"
#include "tools/emulator/account.h"

namespace httplib {
class Server;
struct Response;
}

namespace emulator {

// How to answer requests of one kind instead of (or around) the account's answer. `status`,
// `refuse` and `not_json` replace the answer, and the request is not carried out unless
// `apply` is set. The other switches shape the account's answer to a request that is carried
// out.
struct Fault {
  int status = 0;            // not 0: answer with this status, `body` and `location`
  std::string body;
  std::string location;      // a Location header, for redirects
  bool refuse = false;       // answer 200 {"response":"error","reason":reason}
  std::string reason;
  bool not_json = false;     // answer 200 with a body that is not JSON
  bool apply = false;        // with status, refuse or not_json: carry the request out first
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::vector<std::string> omit;       // top-level keys left out of the answer ("log", "hosts")
  nlohmann::json replace;              // an object: top-level keys set in the answer
  size_t body_mib = 0;       // the body padded to this many MiB (blanks after a JSON answer,
                             // 'x' after a status body)
  int nest = 0;              // the answer's "apps" is an array nested this many levels deep
  bool stall_half = false;   // the whole length is announced, half the body sent, then nothing
                             // until the emulator stops
  bool chunked_endless = false;  // a chunked answer: half the body, then no end until the
                                 // emulator stops
  int times = 0;             // not 0: the fault answers this many more requests, then ends
};

struct ReceivedRequest {
  std::string method, path, content_type, body;
  Fields fields;  // the decoded form, in the order sent
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  bool tls = false;
  std::string cert_file, key_file;  // with tls; both empty: a throwaway pair is made
  std::string state_file;           // empty: memory only
  std::string account_key;          // empty: every user key is accepted
};

class Emulator {
 public:
  static base::Result<std::unique_ptr<Emulator>> Start(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://...".
  std::string url() const;
  // The throwaway authority's certificate (PEM), empty when not serving a throwaway pair.
  const std::string& ca_pem() const { return ca_pem_; }

  void SetFault(const std::string& kind, Fault fault);
  void ClearFaults();
  // Every API request waits this long before it is answered; 0: no delay.
  void SetDelay(std::chrono::milliseconds delay);
  // The number of API requests received since the start or the last ClearRequests.
  size_t RequestCount() const;
  std::vector<ReceivedRequest> Requests() const;
  void ClearRequests();
  // Waits until at least n API requests have been received; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  Account& account() { return *account_; }

 private:
  explicit Emulator(Options options);
  void Install();
  void WarmUp();
  struct Reply {
    int status = 200;
    std::string body, location, content_type = "application/json";
    bool stall_half = false, chunked_endless = false;
  };
  Reply Answer(const ReceivedRequest& req);
  void Send(Reply reply, httplib::Response& res);

  Options options_;
  std::unique_ptr<Account> account_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string ca_pem_;
  base::Signal stopping_;

  mutable std::mutex mu_;
  mutable std::condition_variable received_;
  std::map<std::string, Fault> faults_;
  std::chrono::milliseconds delay_{0};
  std::vector<ReceivedRequest> requests_;
};

// The form decoding of application/x-www-form-urlencoded bodies ('+' is a blank).
Fields DecodeForm(std::string_view body);

}  // namespace emulator
