/*
 * Runs an HTTP or HTTPS server on its own thread that plays the account service and can be told to
 * misbehave. Start creates the account and the server, installs the routes, binds, launches the
 * thread and sends one warm-up request. Routes under /_emulator/ steer and inspect it; other POSTs
 * are recorded, go to Answer, which applies a matching fault and asks the Account, and leave
 * through Send. mu_ guards the faults, the delay and the recorded requests, while the account has
 * its own lock. Stop closes stopping_ to release replies that are delayed or stalled.
 */
#include "tools/emulator/emulator.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/emulator/certs.h"

namespace emulator {
namespace {

using Json = nlohmann::json;

// Enough workers for every keep-alive connection a benchmark or test keeps open at once.
constexpr size_t kWorkers = 32;
constexpr char kNotJsonBody[] = "<html><body>Service Unavailable</body></html>";

// Returns -1 for a character that is not a hex digit, which Unescape uses as its validity test.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2B" becomes 2 * 16 + 11 = 43, a plus sign, and skipping its digits means it is not read again
// as a space. A percent sign without two hex digits after it is kept as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Fields are an array of pairs rather than an object, so order and repeated names survive.
Json RequestJson(const ReceivedRequest& r) {
  Json fields = Json::array();
  for (const auto& [k, v] : r.fields) fields.push_back(Json::array({k, v}));
  return Json{{"method", r.method}, {"path", r.path}, {"content_type", r.content_type},
              {"body", r.body}, {"fields", fields}};
}

// Reads a fault from its admin JSON form; false when the document is not a usable fault.
bool FaultFromJson(const Json& j, std::string& kind, Fault& f, bool& clear) {
  if (!j.is_object() || !j.contains("request") || !j["request"].is_string()) return false;
  kind = j["request"].get<std::string>();
  // A document holding nothing but "request" removes the fault: {"request": "get_log"} clears what
  // {"request": "get_log", "refuse": true} set.
  clear = j.size() == 1;
  try {
    // Missing members take the neutral value, and a member of the wrong type throws, which rejects
    // the whole document.
    f.status = j.value("status", 0);
    f.body = j.value("body", "");
    f.location = j.value("location", "");
    f.refuse = j.value("refuse", false);
    f.reason = j.value("reason", "");
    f.not_json = j.value("not_json", false);
    f.apply = j.value("apply", false);
    f.delay = std::chrono::milliseconds(j.value("delay_ms", int64_t{0}));
    f.omit = j.value("omit", std::vector<std::string>{});
    f.replace = j.value("replace", Json());
    f.body_mib = j.value("body_mib", size_t{0});
    f.nest = j.value("nest", 0);
    f.stall_half = j.value("stall_half", false);
    f.chunked_endless = j.value("chunked_endless", false);
    f.times = j.value("times", 0);
  } catch (const std::exception&) {
    return false;
  }
  // Answer copies `replace` member by member, so only an object or nothing will do.
  return f.replace.is_null() || f.replace.is_object();
}

// An array holding an array ... `levels` deep, as text: the account's "apps" in a body built to
// make a recursive reader overflow its stack.
std::string NestedArray(int levels) {
  // Three levels give "[[[]]]". The cast needs a count that is not negative; Answer calls this
  // only for nest > 0.
  std::string out(static_cast<size_t>(levels), '[');
  out.append(static_cast<size_t>(levels), ']');
  return out;
}

// Parses an admin body; an empty or absent body is an empty object.
Json AdminBody(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // Malformed text gives a discarded value, which the handlers' is_object() checks turn into a
  // 400.
  return Json::parse(body, nullptr, false);
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

}  // namespace

// Splits before unescaping, so an encoded "&" or "=" stays inside its name or value. "a=1&&b"
// gives a = "1" and b = "", and "a=b=c" gives a = "b=c".
Fields DecodeForm(std::string_view body) {
  Fields out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(Unescape(k), Unescape(v));
  }
  return out;
}

Emulator::Emulator(Options options) : options_(std::move(options)) {}

Emulator::~Emulator() { Stop(); }

// On an early error return the half-built emulator is destroyed, and its destructor runs Stop,
// which copes with a missing server and a thread that was not started.
base::Result<std::unique_ptr<Emulator>> Emulator::Start(Options options) {
  std::unique_ptr<Emulator> e(new Emulator(std::move(options)));
  const Options& o = e->options_;
  e->account_ = std::make_unique<Account>(o.account_key, o.state_file);
  if (auto err = e->account_->load_error()) return {nullptr, err};

  if (!o.tls) {
    e->server_ = std::make_unique<httplib::Server>();
  } else if (!o.cert_file.empty() || !o.key_file.empty()) {
    e->server_ = std::make_unique<httplib::SSLServer>(o.cert_file.c_str(), o.key_file.c_str());
  } else {
    auto [tls, err] = MakeThrowawayTls();
    if (err) return {nullptr, err};
    using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
    // The BIO reads straight from the PEM string without copying it, so `tls` has to outlive the
    // parsing below.
    BioPtr cert_bio(BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size())));
    BioPtr key_bio(BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())));
    std::unique_ptr<X509, Deleter<X509, X509_free>> cert(
        PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return {nullptr, base::Error::New("cannot load the throwaway TLS pair")};
    e->server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    e->ca_pem_ = tls.ca_cert_pem;
  }
  if (!e->server_->is_valid()) {
    return {nullptr, base::Errorf("cannot set up TLS with certificate {} and key {}", o.cert_file,
                                  o.key_file)};
  }
  // Before binding and serving, so no connection can arrive while routes or options are still
  // missing.
  e->Install();

  // The server library listens with a backlog of 5: ten clients connecting at once would see
  // dropped SYNs and a one-second retransmit. Widen it once the socket listens.
  auto listen_fd = std::make_shared<std::atomic<int>>(-1);
  // Setting a callback replaces the library's default one, so that is called first. The exchange
  // succeeds only while the value is -1 and thus keeps the first socket.
  e->server_->set_socket_options([listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    int unset = -1;
    listen_fd->compare_exchange_strong(unset, sock);
  });
  int port = o.port;
  if (port == 0) {
    // Port 0 asks the system for a free port. Either kind of failure ends up as a port that is not
    // positive.
    port = e->server_->bind_to_any_port(o.host);
  } else if (!e->server_->bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port <= 0) return {nullptr, base::Errorf("cannot listen on {} port {}", o.host, o.port)};
  e->port_ = port;
  // Calling listen again on a listening socket only updates its backlog.
  if (listen_fd->load() >= 0) ::listen(listen_fd->load(), SOMAXCONN);

  // Set once listen_after_bind returns. Without it, a server that fails to start would leave the
  // loop below waiting for is_running() forever.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A raw pointer is enough for the thread, because Stop joins it before server_ is destroyed.
  httplib::Server* server = e->server_.get();
  e->thread_ = std::thread([server, done] {
    server->listen_after_bind();
    done->store(true);
  });
  // stop() only takes effect once the server runs.
  while (!server->is_running() && !done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (done->load()) {
    e->thread_.join();
    return {nullptr, base::Errorf("cannot serve on {} port {}", o.host, port)};
  }
  e->WarmUp();
  return {std::move(e), {}};
}

// One request through the server before anyone else's: the server library builds some of its
// parsing state lazily on first use, and doing that once here, ahead of any concurrent request,
// keeps the first burst of parallel requests from racing on it.
void Emulator::WarmUp() {
  std::string base = url();
  base.pop_back();  // the client wants scheme, host and port only
  httplib::Client c(base);
  c.enable_server_certificate_verification(false);  // our own server, on loopback
  // The reset route suits this because it is not recorded as a request and the state it clears is
  // still empty. The result is ignored.
  c.Post("/_emulator/reset", "warm=up", "application/x-www-form-urlencoded");
}

// stopping_ must close first: a stalled reply waits on it without a time limit, and the join would
// then wait for that reply. A repeated call finds the thread no longer joinable and does not join
// again.
void Emulator::Stop() {
  stopping_.Close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Emulator::url() const {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("{}://{}:{}/", options_.tls ? "https" : "http", host, port_);
}

// Replaces an earlier fault for the same kind, its remaining count included. The kind "*" applies
// to requests that have no fault of their own.
void Emulator::SetFault(const std::string& kind, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[kind] = std::move(fault);
}

void Emulator::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void Emulator::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

size_t Emulator::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<ReceivedRequest> Emulator::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Emulator::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// `n` is the total since the list was last cleared, not the number of new arrivals, so this
// returns at once when that many are already recorded. False means the timeout passed first.
bool Emulator::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return received_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Chooses the reply in order of precedence: status, then refuse, then not_json, then the account's
// own answer with its edits. Padding and stalling apply on top of any of these.
Emulator::Reply Emulator::Answer(const ReceivedRequest& req) {
  const std::string kind = FieldValue(req.fields, "request");
  Fault fault;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    auto it = faults_.find(kind);
    if (it == faults_.end()) it = faults_.find("*");
    if (it != faults_.end()) {
      // Copied first, because the next line may erase the entry. With times = 2 the count goes 2
      // to 1, then 1 to 0 and the fault is gone; times = 0 keeps it until it is cleared.
      fault = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
    delay = delay_;
  }
  delay += fault.delay;
  // Waits without holding mu_, so other requests and the admin routes carry on meanwhile.
  if (delay.count() > 0) stopping_.WaitFor(delay);
  Reply out;
  const bool replaced = fault.status != 0 || fault.refuse || fault.not_json;
  Json answer;
  // A replaced reply normally leaves the account untouched. With `apply` the change is made
  // although the client is told something else.
  if (!replaced || fault.apply) answer = account_->HandleJson(req.fields);
  if (fault.status != 0) {
    out.status = fault.status;
    out.location = fault.location;
    out.content_type = "text/plain";
    out.body = fault.body;
  } else if (fault.refuse) {
    out.body = Json{{"response", "error"}, {"reason", fault.reason}}.dump();
  } else if (fault.not_json) {
    out.content_type = "text/html";
    out.body = kNotJsonBody;
  } else {
    // Omitting comes before replacing, so a key named in both ends up with the replacement.
    for (const std::string& key : fault.omit) answer.erase(key);
    if (fault.replace.is_object()) {
      for (const auto& [key, value] : fault.replace.items()) answer[key] = value;
    }
    // Leaves a marker to splice at. dump() without an indent writes no spaces, so the text
    // searched for below matches exactly.
    if (fault.nest > 0) answer["apps"] = nullptr;
    out.body = answer.dump();
    if (fault.nest > 0) {
      // Spliced in as text: building the value would recurse as deep as it is nested.
      const std::string placeholder = "\"apps\":null";
      size_t at = out.body.find(placeholder);
      if (at != std::string::npos) {
        out.body.replace(at, placeholder.size(), "\"apps\":" + NestedArray(fault.nest));
      }
    }
  }
  if (fault.body_mib > 0) {
    // Mebibytes to bytes: 2 << 20 is 2097152. An account answer is padded with spaces, which JSON
    // allows after the value; a replaced body is padded with "x".
    const size_t want = fault.body_mib << 20;
    if (out.body.size() < want) out.body.append(want - out.body.size(), replaced ? 'x' : ' ');
  }
  out.stall_half = fault.stall_half;
  out.chunked_endless = fault.chunked_endless;
  return out;
}

// Hands the reply to the server library; a stalling reply sends its first half, then waits
// for the emulator to stop, and then breaks the connection.
void Emulator::Send(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (!reply.stall_half && !reply.chunked_endless) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // Shared because the library calls the provider after Send has returned, when `reply` no longer
  // exists.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  const size_t half = body->size() / 2;
  if (reply.stall_half) {
    // Announces the full size, so the client keeps waiting for the rest. For 101 bytes `half` is
    // 50: the provider writes up to offset 50, and the next call blocks until Stop.
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, half](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < half) return sink.write(body->data() + offset, half - offset);
          stopping_.Wait();
          return false;
        });
    return;
  }
  // No length is announced here, and since the provider returns false instead of finishing, the
  // closing chunk is not sent.
  res.set_chunked_content_provider(reply.content_type,
                                   [this, body, half](size_t offset, httplib::DataSink& sink) {
                                     if (offset < half) {
                                       return sink.write(body->data() + offset, half - offset);
                                     }
                                     stopping_.Wait();
                                     return false;
                                   });
}

void Emulator::Install() {
  httplib::Server& s = *server_;
  // A delayed or stalled reply occupies one of these workers until it ends. The library takes
  // ownership of the pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s.set_keep_alive_max_count(1000000);
  // An idle keep-alive connection holds Stop() up for this long: the server only notices the
  // stop between requests.
  s.set_keep_alive_timeout(1);
  s.set_tcp_nodelay(true);

  auto reply_json = [](httplib::Response& res, const Json& j) {
    res.set_content(j.dump(), "application/json");
  };
  s.Post("/_emulator/fault", [this, reply_json](const httplib::Request& req, httplib::Response& res) {
    std::string kind;
    Fault f;
    bool clear = false;
    // A body that does not parse arrives as a discarded value and fails the is_object() check,
    // giving the same 400.
    if (!FaultFromJson(Json::parse(req.body, nullptr, false), kind, f, clear)) {
      res.status = 400;
      return reply_json(res, Json{{"ok", false}, {"error", "expected {\"request\": KIND, ...}"}});
    }
    {
      std::lock_guard lock(mu_);
      if (clear) {
        faults_.erase(kind);
      } else {
        faults_[kind] = f;
      }
    }
    reply_json(res, Json{{"ok", true}});
  });
  // Read through the content reader so that a POST without a body (and without a length)
  // is served too.
  s.Post("/_emulator/reset", [this, reply_json](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& read) {
    // A body there is is read (and ignored), so a kept-alive connection stays in step.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      // Returning true tells the reader to go on to the end of the body.
      read([](const char*, size_t) { return true; });
    }
    // Log sets and logs stay. So does lag they already carry, because SetLag affects only later
    // changes.
    ClearFaults();
    SetDelay(std::chrono::milliseconds(0));
    account_->SetLag({});
    ClearRequests();
    reply_json(res, Json{{"ok", true}});
  });
  auto bad = [reply_json](httplib::Response& res, const char* what) {
    res.status = 400;
    reply_json(res, Json{{"ok", false}, {"error", what}});
  };
  s.Post("/_emulator/delay", [this, reply_json, bad](const httplib::Request& req, httplib::Response& res) {
    Json j = AdminBody(req.body);
    // Parsed integers count as unsigned only when they carry no minus sign, so this turns away
    // negative numbers, fractions and strings.
    if (!j.is_object() || !j.contains("ms") || !j["ms"].is_number_unsigned()) {
      return bad(res, "expected {\"ms\": N}");
    }
    SetDelay(std::chrono::milliseconds(j["ms"].get<int64_t>()));
    reply_json(res, Json{{"ok", true}});
  });
  s.Post("/_emulator/lag", [this, reply_json, bad](const httplib::Request& req, httplib::Response& res) {
    Json j = AdminBody(req.body);
    Lag lag;
    try {
      if (!j.is_object()) return bad(res, "expected {\"reads\": N, \"ms\": T}");
      // Both members are optional and default to zero, so an empty body turns the lag off.
      lag.reads = j.value("reads", 0);
      lag.time = std::chrono::milliseconds(j.value("ms", int64_t{0}));
    } catch (const std::exception&) {
      return bad(res, "expected {\"reads\": N, \"ms\": T}");
    }
    account_->SetLag(lag);
    reply_json(res, Json{{"ok", true}});
  });
  s.Post("/_emulator/log_set", [this, reply_json, bad](const httplib::Request& req, httplib::Response& res) {
    Json j = AdminBody(req.body);
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
      return bad(res, "expected {\"name\": NAME, \"hostname\": H}");
    }
    std::string key;
    try {
      // The name's type was checked above; a hostname that is not a string throws from value() and
      // ends in the 400 below.
      key = account_->AddLogSet(j["name"].get<std::string>(), j.value("hostname", ""));
    } catch (const std::exception&) {
      return bad(res, "expected {\"name\": NAME, \"hostname\": H}");
    }
    reply_json(res, Json{{"ok", true}, {"key", key}});
  });
  s.Post("/_emulator/log", [this, reply_json, bad](const httplib::Request& req, httplib::Response& res) {
    Json j = AdminBody(req.body);
    constexpr char kWant[] = "expected {\"logset_key\": K, \"name\": NAME, ...}";
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return bad(res, kWant);
    std::string key;
    try {
      EmuLog l;
      l.name = j["name"].get<std::string>();
      l.filename = j.value("filename", "");
      l.source = j.value("source", "token");
      // Stored as given: unlike new_log, this route does not look the type up, and it takes the
      // retention only as a number, not by name.
      l.logtype = j.value("logtype", "");
      l.follow = "true";
      l.retention = j.value("retention", int64_t{-1});
      key = account_->AddLog(j.value("logset_key", ""), l);
    } catch (const std::exception&) {
      return bad(res, kWant);
    }
    if (key.empty()) return bad(res, "no such log set");
    reply_json(res, Json{{"ok", true}, {"key", key}});
  });
  s.Get("/_emulator/count", [this, reply_json](const httplib::Request&, httplib::Response& res) {
    Json kinds = Json::object();
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = requests_.size();
      for (const ReceivedRequest& r : requests_) {
        // The lookup creates a null entry the first time a kind is seen, which the next line turns
        // into 1. Requests without a "request" field are counted under the empty name.
        Json& k = kinds[FieldValue(r.fields, "request")];
        k = k.is_null() ? 1 : k.get<size_t>() + 1;
      }
    }
    reply_json(res, Json{{"requests", n}, {"kinds", kinds}});
  });
  s.Get("/_emulator/requests", [this, reply_json](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    // Requests() returns a copy, so the JSON is built without holding mu_.
    for (const ReceivedRequest& r : Requests()) list.push_back(RequestJson(r));
    reply_json(res, list);
  });
  s.Get("/_emulator/state", [this, reply_json](const httplib::Request&, httplib::Response& res) {
    reply_json(res, account_->ToJson());
  });
  // Has to be registered last: the library tries routes in order, and this pattern would also
  // match the admin POSTs above.
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    r.fields = DecodeForm(req.body);
    {
      std::lock_guard lock(mu_);
      // Recorded before it is answered, so WaitForRequests sees a request even while its reply is
      // delayed or stalled.
      requests_.push_back(r);
    }
    received_.notify_all();
    Send(Answer(r), res);
  });
}

}  // namespace emulator
