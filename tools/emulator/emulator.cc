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

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  clear = j.size() == 1;
  try {
    f.status = j.value("status", 0);
    f.body = j.value("body", "");
    f.location = j.value("location", "");
    f.refuse = j.value("refuse", false);
    f.reason = j.value("reason", "");
    f.not_json = j.value("not_json", false);
    f.delay = std::chrono::milliseconds(j.value("delay_ms", int64_t{0}));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

}  // namespace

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
  e->Install();

  // The server library listens with a backlog of 5: ten clients connecting at once would see
  // dropped SYNs and a one-second retransmit. Widen it once the socket listens.
  auto listen_fd = std::make_shared<std::atomic<int>>(-1);
  e->server_->set_socket_options([listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    int unset = -1;
    listen_fd->compare_exchange_strong(unset, sock);
  });
  int port = o.port;
  if (port == 0) {
    port = e->server_->bind_to_any_port(o.host);
  } else if (!e->server_->bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port <= 0) return {nullptr, base::Errorf("cannot listen on {} port {}", o.host, o.port)};
  e->port_ = port;
  if (listen_fd->load() >= 0) ::listen(listen_fd->load(), SOMAXCONN);

  auto done = std::make_shared<std::atomic<bool>>(false);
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
  c.Post("/_emulator/reset", "warm=up", "application/x-www-form-urlencoded");
}

void Emulator::Stop() {
  stopping_.Close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Emulator::url() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("{}://{}:{}/", options_.tls ? "https" : "http", host, port_);
}

void Emulator::SetFault(const std::string& kind, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[kind] = std::move(fault);
}

void Emulator::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<ReceivedRequest> Emulator::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Emulator::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool Emulator::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return received_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::string Emulator::Answer(const ReceivedRequest& req, int& status, std::string& location,
                             std::string& content_type) {
  const std::string kind = FieldValue(req.fields, "request");
  Fault fault;
  {
    std::lock_guard lock(mu_);
    auto it = faults_.find(kind);
    if (it == faults_.end()) it = faults_.find("*");
    if (it != faults_.end()) fault = it->second;
  }
  if (fault.delay.count() > 0) stopping_.WaitFor(fault.delay);
  status = 200;
  content_type = "application/json";
  if (fault.status != 0) {
    status = fault.status;
    location = fault.location;
    content_type = "text/plain";
    return fault.body;
  }
  if (fault.refuse) return Json{{"response", "error"}, {"reason", fault.reason}}.dump();
  if (fault.not_json) {
    content_type = "text/html";
    return kNotJsonBody;
  }
  return account_->Handle(req.fields);
}

void Emulator::Install() {
  httplib::Server& s = *server_;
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
  s.Post("/_emulator/reset", [this, reply_json](const httplib::Request&, httplib::Response& res) {
    ClearFaults();
    ClearRequests();
    reply_json(res, Json{{"ok", true}});
  });
  s.Get("/_emulator/requests", [this, reply_json](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const ReceivedRequest& r : Requests()) list.push_back(RequestJson(r));
    reply_json(res, list);
  });
  s.Get("/_emulator/state", [this, reply_json](const httplib::Request&, httplib::Response& res) {
    reply_json(res, account_->ToJson());
  });
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    r.fields = DecodeForm(req.body);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    received_.notify_all();
    int status = 200;
    std::string location, content_type;
    std::string body = Answer(r, status, location, content_type);
    res.status = status;
    if (!location.empty()) res.set_header("Location", location);
    res.set_content(body, content_type.c_str());
  });
}

}  // namespace emulator
