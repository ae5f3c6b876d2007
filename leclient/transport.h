#pragma once
// The HTTP side of the client: POSTs a form to the endpoint and hands back the status and the
// whole body. It owns a libcurl share (DNS cache and TLS sessions, guarded by one mutex per
// kind of shared data) and a pool of idle transfer handles, each keeping its connections alive
// for the next request. libcurl documents its shared connection cache as unsafe between
// concurrent threads, so live connections stay with their handle rather than in the share.
//
// libcurl is reached through the run-time loaded table of curl_api.h, loaded when the first
// Transport is made; when it cannot be loaded, every Post fails with that reason, unsent.
//
// Post may be called from any number of threads at once. The Transport must outlive every
// Post running on it (the member clients hold it by shared_ptr).

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "leclient/client.h"
#include "leclient/curl_api.h"

namespace leclient {

// Form fields by name; the map keeps them in ascending byte order, the order they are sent in.
using Form = std::map<std::string, std::string>;

// The standard form encoding: unreserved bytes as they are, blanks as "+", every other byte
// as %XX (upper-case hex).
std::string EncodeForm(const Form& form);

struct HttpReply {
  long status = 0;
  std::string body;
};

// The largest reply body read; a larger one is not read on and fails the request with a
// transport error naming its size ("... larger than the 16 MiB limit (N bytes)").
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

class Transport {
 public:
  explicit Transport(ClientOptions options) : Transport(std::move(options), Curl()) {}
  // With the given libcurl table, or the error of loading one.
  Transport(ClientOptions options, base::Result<CurlApiPtr> curl);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One POST of the form. Fails without sending anything when the settings are unusable or
  // stop was already requested. A read in flight when stop is requested is abandoned; a change
  // request (register, set_host, rm_host, new_log, set_log, rm_log) runs to its end. A
  // transfer that receives nothing for the stall time fails; when the request had gone out
  // whole, with a kNoReply error.
  base::Result<HttpReply> Post(const Form& form, std::stop_token stop) const;

  // The endpoint as shown in error texts (without any user information).
  const std::string& endpoint() const { return shown_url_; }

 private:
  struct Handle;
  Handle* Acquire() const;
  void Release(Handle* h) const;
  void Configure(Handle* h) const;
  // Bytes that went either way so far on the handle's transfer.
  curl_off_t Moved(Handle* h) const;

  ClientOptions options_;
  CurlApiPtr curl_;          // null only when libcurl could not be loaded
  base::Error setting_err_;  // set when libcurl, the endpoint or the CA file is unusable
  std::string url_;          // as parsed and normalised by libcurl
  std::string shown_url_;
  std::string scheme_;
  bool loopback_ = false;
  std::string ca_pem_;       // LOGENTRIES_CA_FILE contents, when set
  std::chrono::milliseconds connect_timeout_, stall_timeout_;
  std::string stall_text_;   // the stall guard's time as shown, "60" or "0.3"

  CURLSH* share_ = nullptr;
  mutable std::mutex share_mu_[CURL_LOCK_DATA_LAST];
  mutable std::mutex pool_mu_;
  mutable std::vector<Handle*> idle_;
};

}  // namespace leclient
