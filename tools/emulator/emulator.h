#pragma once
// A local stand-in for the Logentries account API: an HTTP or HTTPS server on a loopback
// port answering the account API's form POSTs (any path but the admin paths below) from an
// in-memory Account, with fault switches per request kind and a record of every API request
// received. Tests start it in-process; the le-emulator program wraps it for other processes.
//
// Admin endpoint, on the same port (JSON bodies; answers {"ok":true} or the data asked for):
//   POST /_emulator/fault     {"request": KIND, ...Fault fields...}  sets the fault of KIND
//                             ("*" for every kind); fields: "status", "body", "location",
//                             "refuse", "reason", "not_json", "delay_ms". Only "request"
//                             given clears that kind's fault.
//   POST /_emulator/reset     clears every fault and the request record
//   GET  /_emulator/requests  [{"method","path","content_type","body","fields":[[k,v]...]}...]
//   GET  /_emulator/state     the account as stored in the state file
//
// Start/Stop and every other method are thread-safe. Stop (or the destructor) cuts delayed
// answers short, closes the listener and joins the server's threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "tools/emulator/account.h"

namespace httplib {
class Server;
}

namespace emulator {

// How to answer requests of one kind instead of (or before) the account's answer.
struct Fault {
  int status = 0;            // not 0: answer with this status, `body` and `location`
  std::string body;
  std::string location;      // a Location header, for redirects
  bool refuse = false;       // answer 200 {"response":"error","reason":reason}
  std::string reason;
  bool not_json = false;     // answer 200 with a body that is not JSON
  std::chrono::milliseconds delay{0};  // wait this long before answering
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
  std::vector<ReceivedRequest> Requests() const;
  void ClearRequests();
  // Waits until at least n API requests have been received; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  Account& account() { return *account_; }

 private:
  explicit Emulator(Options options);
  void Install();
  void WarmUp();
  std::string Answer(const ReceivedRequest& req, int& status, std::string& location,
                     std::string& content_type);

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
  std::vector<ReceivedRequest> requests_;
};

// The form decoding of application/x-www-form-urlencoded bodies ('+' is a blank).
Fields DecodeForm(std::string_view body);

}  // namespace emulator
