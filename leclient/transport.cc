/*
 * Sends a form as one HTTP POST through libcurl and turns the outcome into a reply or a typed
 * error. The Transport constructor checks the settings in a fixed order and keeps the first
 * failure in setting_err_, which Post returns before it touches a handle. Otherwise Post takes a
 * handle from the idle pool or builds one, drives the transfer in a poll loop that also watches
 * for stop and for stalls, sorts the outcome and gives the handle back. Concurrent requests meet
 * in the pool and in the libcurl share, both behind mutexes; a handle and its buffers belong to
 * one request at a time.
 */
#include "leclient/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace leclient {
namespace {

constexpr char kDefaultUrl[] = "https://api.logentries.com/";
// Idle handles kept for reuse; more than this many concurrent requests open extra handles
// that are closed when their request ends.
constexpr size_t kMaxIdleHandles = 32;

base::Error SettingError(std::string text) {
  return base::Error(std::make_shared<ClientError>(ErrorKind::kSetting, std::move(text)));
}

base::Error TransportError(std::string text) {
  return base::Error(std::make_shared<ClientError>(ErrorKind::kTransport, std::move(text)));
}

// Changes A to Z and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// 127.0.0.0/8, ::1 and the name localhost. The host is libcurl's parse of the URL, so user
// information ("127.0.0.1@example.com") and odd number forms are already resolved.
bool IsLoopbackHost(std::string host) {
  if (Lower(host) == "localhost") return true;
  // inet_pton takes neither brackets nor a zone, so "[::1%lo]" is cut to "::1" first. Without a
  // '%', find gives npos and substr keeps the whole text.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Returns an empty string when the URL has no such part or the call fails. The text belongs to
// libcurl, so it is copied and then given back through libcurl's own free.
std::string UrlPart(const CurlApi& api, CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (api.url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  api.free(text);
  return out;
}

// The body so far, and how much more arrived after it reached the limit.
struct BodySink {
  std::string text;
  size_t over = 0;       // bytes received beyond kMaxReplyBytes; not 0: the transfer was cut
  long long announced = -1;  // the reply's Content-Length, when it has one
};

// Notes the Content-Length of the reply, for the error of a reply over the limit.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  const size_t len = size * n;
  std::string_view line(data, len);
  constexpr std::string_view kName = "content-length:";
  // Header names are case-insensitive, so the prefix is folded before the comparison.
  if (line.size() > kName.size() && Lower(std::string(line.substr(0, kName.size()))) == kName) {
    // The header data has no terminating zero, so the value is copied into a string for strtoll,
    // which skips the leading blank and stops at the line end: "Content-Length: 42\r\n" gives 42.
    // Text without digits gives 0, which Post treats as not announced.
    std::string digits(line.substr(kName.size()));
    static_cast<BodySink*>(userp)->announced = std::strtoll(digits.c_str(), nullptr, 10);
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  const size_t len = size * n;
  // The piece that would cross the limit is dropped whole, so text stays within kMaxReplyBytes; a
  // body of exactly that size passes. With 16777000 bytes held, a piece of 1000 sets over to 784.
  // Returning less than len makes libcurl end with CURLE_WRITE_ERROR, and over tells Post that the
  // limit was the cause.
  if (sink->text.size() + len > kMaxReplyBytes) {
    sink->over = sink->text.size() + len - kMaxReplyBytes;
    return 0;  // ends the transfer
  }
  sink->text.append(data, len);
  return len;
}

// A form without a "request" field, or with a kind not listed here, counts as a read, which a stop
// may abandon half-way. A new kind of request that changes the account has to be added to this
// list.
bool IsChange(const Form& form) {
  auto it = form.find("request");
  if (it == form.end()) return false;
  const std::string& kind = it->second;
  return kind == "register" || kind == "set_host" || kind == "rm_host" || kind == "new_log" ||
         kind == "set_log" || kind == "rm_log";
}

}  // namespace

std::string EncodeForm(const Form& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [name, value] : form) {
    // Each pair writes at least its "=", so out is empty just before the first pair and the
    // separator goes between pairs.
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      // The byte must be unsigned: as a negative char, c >> 4 would index before kHex. 0xC3 gives
      // 12 and 3, written as "%C3".
      for (unsigned char c : *part) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

// One easy handle with its own multi handle and the buffers libcurl writes into. libcurl holds the
// addresses of body and errbuf, so a Handle stays where it was allocated and cannot be copied. It
// is owned either by the Post using it or by the idle pool.
struct Transport::Handle {
  explicit Handle(const CurlApi& api) : curl(api) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const CurlApi& curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  BodySink body;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Also runs for a handle whose set-up failed half-way, hence the null checks; slist_free_all
  // accepts null. The header list goes last because the easy handle refers to it.
  ~Handle() {
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
    curl.slist_free_all(headers);
  }
};

// Sent, header and body bytes received (a body cut at the limit counts what arrived).
curl_off_t Transport::Moved(Handle* h) const {
  const CurlApi& api = *curl_;
  curl_off_t up = 0, down = 0;
  api.easy_getinfo(h->easy, CURLINFO_SIZE_UPLOAD_T, &up);
  api.easy_getinfo(h->easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  // The header size is reported as a long, unlike the two counters above. easy_getinfo is
  // variadic, so a wrong pointer type would go unnoticed and damage memory.
  long header = 0;
  api.easy_getinfo(h->easy, CURLINFO_HEADER_SIZE, &header);
  return up + down + header;
}

// The timeouts are read from options_, not from the moved-from parameter; that works because
// options_ is declared before them. Each failed check returns at once, which leaves share_ null.
Transport::Transport(ClientOptions options, base::Result<CurlApiPtr> curl)
    : options_(std::move(options)),
      curl_(std::move(curl.value)),
      connect_timeout_(options_.connect_timeout),
      stall_timeout_(options_.stall_timeout) {
  if (!options_.api_timeout.empty()) {
    char* end = nullptr;
    // No number at all leaves end at the start, and trailing text leaves it before the terminator.
    // The range tests are negated so that "nan", which strtod accepts, fails them too.
    const double seconds = std::strtod(options_.api_timeout.c_str(), &end);
    if (end == options_.api_timeout.c_str() || *end != '\0' || !(seconds >= 0.001) ||
        !(seconds <= 86400)) {
      setting_err_ = SettingError(fmt::format(
          "LOGENTRIES_API_TIMEOUT must be a number of seconds from 0.001 to 86400, not \"{}\"",
          options_.api_timeout));
      return;
    }
    // Rounds to the nearest millisecond: 0.25 gives 250, and the smallest accepted value, 0.001,
    // gives 1, so the guard cannot become zero.
    connect_timeout_ = stall_timeout_ =
        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
  }
  stall_text_ = fmt::format("{:g}", static_cast<double>(stall_timeout_.count()) / 1000);
  if (curl.err || curl_ == nullptr) {
    // Without libcurl the endpoint cannot even be parsed, so it is not shown either (it may
    // hold user information).
    curl_ = nullptr;
    setting_err_ = TransportError(curl.err ? curl.err.Text() : "cannot load libcurl");
    return;
  }
  const CurlApi& api = *curl_;

  std::string raw = options_.api_url.empty() ? kDefaultUrl : options_.api_url;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, raw.c_str(), 0);
  if (rc != CURLUE_OK) {
    setting_err_ = SettingError(
        fmt::format("LOGENTRIES_API_URL is not a usable URL: {}", api.url_strerror(rc)));
    return;
  }
  scheme_ = Lower(UrlPart(api, u.get(), CURLUPART_SCHEME));
  std::string host = UrlPart(api, u.get(), CURLUPART_HOST);
  loopback_ = IsLoopbackHost(host);
  url_ = UrlPart(api, u.get(), CURLUPART_URL);
  // url_ was read above and keeps the user information for the request. Setting a part to null
  // removes it, so shown_url_, read afterwards, can go into error texts.
  api.url_set(u.get(), CURLUPART_USER, nullptr, 0);
  api.url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  api.url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  shown_url_ = UrlPart(api, u.get(), CURLUPART_URL);

  // Plain http carries the form unencrypted, so it is accepted just where the traffic stays on
  // this machine. The host in the message comes from the parse and holds no user information.
  if (scheme_ == "http" && !loopback_) {
    setting_err_ = SettingError(fmt::format(
        "LOGENTRIES_API_URL: plain http is allowed only to a loopback host (127.0.0.0/8, ::1 "
        "or localhost), not \"{}\"; use https",
        host));
    return;
  }
  if (scheme_ != "http" && scheme_ != "https") {
    setting_err_ = SettingError(fmt::format(
        "LOGENTRIES_API_URL: the endpoint must be an https URL, not a {} URL", scheme_));
    return;
  }

  if (!options_.ca_file.empty()) {
    std::ifstream in(options_.ca_file, std::ios::binary);
    if (!in) {
      setting_err_ = SettingError(fmt::format("LOGENTRIES_CA_FILE: cannot read \"{}\": {}",
                                              options_.ca_file, std::strerror(errno)));
      return;
    }
    // The bundle is read once and kept in memory; later changes to the file do not reach this
    // Transport.
    std::ostringstream text;
    text << in.rdbuf();
    ca_pem_ = text.str();
    if (in.bad() || ca_pem_.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      // An empty bundle would make libcurl fall back to the system's trust store.
      setting_err_ = SettingError(fmt::format(
          "LOGENTRIES_CA_FILE: \"{}\" holds no PEM certificate", options_.ca_file));
      return;
    }
  }

  // Made after every check has passed. The callbacks get this as their user data and lock one
  // mutex per kind of data, ignoring whether the access is shared or exclusive. The unary plus
  // turns each lambda into the plain function pointer that a variadic call needs.
  share_ = api.share_init();
  api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  api.share_setopt(share_, CURLSHOPT_USERDATA, this);
  api.share_setopt(share_, CURLSHOPT_LOCKFUNC,
                    +[](CURL*, curl_lock_data data, curl_lock_access, void* userp) {
                      static_cast<Transport*>(userp)->share_mu_[data].lock();
                    });
  api.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* userp) {
    static_cast<Transport*>(userp)->share_mu_[data].unlock();
  });
}

Transport::~Transport() {
  // The handles go first, because libcurl refuses to clean up a share that an easy handle still
  // uses.
  for (Handle* h : idle_) delete h;
  if (share_) curl_->share_cleanup(share_);
}

// Sets what stays the same for the handle's whole life; Post sets the form for each request.
void Transport::Configure(Handle* h) const {
  const CurlApi& api = *curl_;
  CURL* e = h->easy;
  api.easy_setopt(e, CURLOPT_URL, url_.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
  // A redirect comes back as an ordinary reply, so the form is not sent on to another address.
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_pem_.empty()) {
    // libcurl keeps a pointer to these bytes instead of a copy; ca_pem_ stays unchanged after
    // construction and outlives the handles. Clearing the two default locations leaves the given
    // bundle as the sole source of trust.
    curl_blob blob{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_NOCOPY};
    api.easy_setopt(e, CURLOPT_CAINFO, nullptr);
    api.easy_setopt(e, CURLOPT_CAPATH, nullptr);
    api.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (loopback_) api.easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (options_.reuse_connections) {
    api.easy_setopt(e, CURLOPT_SHARE, share_);
  } else {
    api.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    api.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  h->headers = api.slist_append(h->headers, "Content-Type: application/x-www-form-urlencoded");
  // A header name without a value removes the header, so libcurl does not hold back a larger form
  // to wait for a "100 Continue".
  h->headers = api.slist_append(h->headers, "Expect:");
  api.easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
  api.easy_setopt(e, CURLOPT_POST, 1L);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &h->body);
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, &h->body);
  // A reply announcing more than the limit is refused before its body is read.
  api.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  // Limits connecting alone. There is no limit on the whole transfer; the stall guard in Post
  // covers the rest.
  api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
}

// Takes the handle released last. The caller owns the result and must pass it to Release; null
// means libcurl could not create a handle.
Transport::Handle* Transport::Acquire() const {
  if (options_.reuse_connections) {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>(*curl_);
  h->easy = curl_->easy_init();
  h->multi = curl_->multi_init();
  if (!h->easy || !h->multi) return nullptr;
  Configure(h.get());
  return h.release();
}

void Transport::Release(Handle* h) const {
  if (options_.reuse_connections) {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  // Reached when reuse is off or the pool is full. The lock is already gone, so closing
  // connections does not hold up other threads.
  delete h;
}

base::Result<HttpReply> Transport::Post(const Form& form, std::stop_token stop) const {
  if (setting_err_) return {{}, setting_err_};
  if (stop.stop_requested()) {
    return {{}, TransportError(fmt::format("request to {} stopped before it was sent", shown_url_))};
  }
  const CurlApi& api = *curl_;
  // From here on each path runs down to Release; a return in between would leak the handle.
  Handle* h = Acquire();
  if (h == nullptr) return {{}, TransportError("cannot start an HTTP transfer: out of memory")};

  std::string encoded = EncodeForm(form);
  // A reused handle still carries the last request's state: an old announced length or error
  // message would otherwise show up in this request's error.
  h->body = {};
  h->errbuf[0] = '\0';
  // The size must be set before the fields: COPYPOSTFIELDS copies as many bytes as the size in
  // force at that moment.
  api.easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.size()));
  api.easy_setopt(h->easy, CURLOPT_COPYPOSTFIELDS, encoded.c_str());

  CURLcode result = CURLE_OK;
  bool stopped = false;
  bool stalled = false;
  bool multi_failed = false;
  // A change that has started runs to its end: abandoning it would leave its outcome unknown.
  const std::stop_token watched = IsChange(form) ? std::stop_token() : stop;
  api.multi_add_handle(h->multi, h->easy);
  {
    // Wakes the poll below at once; the callback is gone before the handle is reused.
    CURLM* multi = h->multi;
    // Runs on the thread that requests the stop; multi_wakeup is the multi call libcurl allows
    // from another thread. With the empty token of a change request it does not fire.
    std::stop_callback wake(watched, [&api, multi] { api.multi_wakeup(multi); });
    // The stall guard: the time of the last byte that went either way.
    using Clock = std::chrono::steady_clock;
    // The clock starts before the connection is made, so name lookup and connecting count towards
    // the stall time too.
    Clock::time_point last = Clock::now();
    curl_off_t seen = 0;
    for (;;) {
      int running = 0;
      if (api.multi_perform(h->multi, &running) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      // Tested before the stop, so a transfer that has just finished is reported with its real
      // result. multi_perform reports trouble of the multi handle itself; the transfer's own
      // result arrives in the DONE message.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = api.multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (watched.stop_requested()) {
        stopped = true;
        break;
      }
      const curl_off_t moved = Moved(h);
      const Clock::time_point now = Clock::now();
      if (moved != seen) {
        seen = moved;
        last = now;
      } else if (now - last >= stall_timeout_) {
        stalled = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + stall_timeout_ - now);
      // The cast drops fractions, so one is added to wake after the deadline and not just before
      // it: 299.4 ms left gives 299 and a wait of 300. A longer time is cut to 1000 ms, which also
      // fits an int.
      const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 1000));
      if (api.multi_poll(h->multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        multi_failed = true;
        break;
      }
    }
  }
  // Whether the request went out whole: then the service may have carried it out.
  curl_off_t uploaded = 0;
  api.easy_getinfo(h->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  const bool sent = uploaded >= static_cast<curl_off_t>(encoded.size());
  // Removing an unfinished transfer closes its connection, so a half-read reply never
  // reaches the next request.
  api.multi_remove_handle(h->multi, h->easy);

  base::Result<HttpReply> out;
  // These three cases leave the loop with result still CURLE_OK, so they must be tested before it.
  if (stalled) {
    out.err = base::Error(std::make_shared<ClientError>(
        sent ? ErrorKind::kNoReply : ErrorKind::kTransport,
        fmt::format("request to {} failed: no data from the service for {} s", shown_url_, stall_text_)));
  } else if (stopped) {
    out.err = TransportError(
        fmt::format("request to {} stopped before the service answered", shown_url_));
  } else if (multi_failed) {
    out.err = TransportError(fmt::format("request to {} failed: internal transfer error", shown_url_));
  } else if (result == CURLE_FILESIZE_EXCEEDED || (result == CURLE_WRITE_ERROR && h->body.over > 0)) {
    // An announced size over the limit ends the transfer before the body. A body that outgrows the
    // limit unannounced is cut by OnBody, and then the size known is just a lower bound.
    const long long announced = h->body.announced;
    const std::string size =
        announced > 0 ? fmt::format("{} bytes", announced)
                      : fmt::format("more than {} bytes", h->body.text.size() + h->body.over);
    out.err = TransportError(fmt::format(
        "the reply from {} is larger than the 16 MiB limit ({}); it was not read", shown_url_, size));
  } else if (result != CURLE_OK) {
    // errbuf holds the more specific message but may be empty, and then the general text for the
    // code is used.
    std::string detail = h->errbuf[0] ? h->errbuf : api.easy_strerror(result);
    // A connection lost after the request went out leaves its outcome unknown as well.
    const bool lost = sent && (result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR ||
                               result == CURLE_PARTIAL_FILE || result == CURLE_SEND_ERROR);
    out.err = base::Error(std::make_shared<ClientError>(
        lost ? ErrorKind::kNoReply : ErrorKind::kTransport,
        fmt::format("request to {} failed: {}", shown_url_, detail)));
  } else {
    // An HTTP error status is no error at this level: the caller gets the status and body of every
    // completed reply.
    api.easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &out.value.status);
    out.value.body = std::move(h->body.text);
  }
  // Frees what the sink still holds, so an idle handle does not keep a large body.
  h->body = {};
  Release(h);
  return out;
}

}  // namespace leclient
