#pragma once
// The Logentries account API client. Every operation is one POST of a form to the one API
// endpoint, answered by a JSON document.
//
// A Client and its member clients hold the account key and one shared transport: a libcurl
// share (DNS cache and TLS sessions) plus a pool of connections kept alive between requests.
// Any number of operations may run at the same time from any threads; each is its own HTTP
// exchange. The Client may be destroyed once no operation is running.
//
// Endpoint and trust come from the environment when NewClient(key) is used:
//   LOGENTRIES_API_URL  the endpoint (unset or empty: https://api.logentries.com/). Plain
//                       http:// only to a loopback host (127.0.0.0/8, ::1, localhost); any
//                       other URL makes every request fail, naming the setting, unsent.
//   LOGENTRIES_CA_FILE  a PEM bundle used instead of the system's trust store (unset or empty:
//                       the system's store). A file that cannot be read makes every request
//                       fail; there is no fallback to the system's store.
// Certificates are always verified, redirects are never followed (a 3xx is a status error),
// and environment proxies are ignored for loopback endpoints.
//
// Every operation takes an optional stop token: once stop is requested, a request that has not
// started fails at once, unsent, with a transport error whose text says it "stopped". A read
// in flight is abandoned at once (its connection is closed). A request that changes the account
// (register, set_host, rm_host, new_log, set_log, rm_log) and has started runs to its end, so
// that its outcome is known; the stall guard bounds it.
//
// The stall guard: connecting may take 30 s, and a transfer that receives no byte for 60 s
// fails with "no data from the service for 60 s"; LOGENTRIES_API_TIMEOUT (seconds) sets both.
// A change request whose reply never comes fails with an error that names the object, which
// may exist (or be changed, or gone) in the account all the same.
//
// Errors carry a ClientError telling transport failures, status errors and refusals apart;
// IsNotFound and IsNoSuchLogSet are the tests callers should use instead of matching texts.
//
// The account key is never part of an error text: a reply body or reason echoing it is shown
// with the key replaced by "[account key]".

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "leclient/records.h"

namespace leclient {

class Transport;

// Where and how the client talks to the service.
struct ClientOptions {
  std::string api_url;  // empty: https://api.logentries.com/
  std::string ca_file;  // empty: the system's trust store
  // False makes every request open a fresh connection with a full TLS handshake; only for
  // measuring what connection reuse saves.
  bool reuse_connections = true;
  // The waits before each further read-back of an object just created or changed that the
  // service does not list yet (a lagging service): 4 more tries over about 5 s.
  std::vector<std::chrono::milliseconds> read_back_waits = {
      std::chrono::milliseconds(250), std::chrono::milliseconds(750),
      std::chrono::milliseconds(1500), std::chrono::milliseconds(2500)};
  // The stall guard: connecting may take connect_timeout, and a transfer that receives no
  // byte for stall_timeout fails with "no data from the service for N s".
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{60000};
  // LOGENTRIES_API_TIMEOUT: seconds (a decimal number from 0.001 to 86400) that replace both
  // times above; empty: they stand. Any other text makes every request fail, unsent.
  std::string api_timeout;

  // LOGENTRIES_API_URL, LOGENTRIES_CA_FILE and LOGENTRIES_API_TIMEOUT, each empty when unset.
  static ClientOptions FromEnvironment();
};

// The kinds of failure, for callers that must tell them apart (see IsNotFound).
enum class ErrorKind {
  kSetting,     // the endpoint or trust setting is unusable; nothing was sent
  kTransport,   // no HTTP reply (connection, TLS, stop)
  kNoReply,     // the request went out whole but its reply never came (stall, lost
                // connection): the service may have carried it out
  kStatus,      // a reply whose status is not 200
  kRefusal,     // status 200 whose "response" is not "ok", or an "ok" create or read reply
                // lacking its object
  kNoSuchLogSet,
};

// The error object behind every error the client returns.
class ClientError : public base::ErrorObject {
 public:
  ClientError(ErrorKind kind, std::string text, std::string reason = {})
      : kind_(kind), text_(std::move(text)), reason_(std::move(reason)) {}
  std::string Text() const override { return text_; }
  ErrorKind kind() const { return kind_; }
  // For refusals: the service's reason (key redacted).
  const std::string& reason() const { return reason_; }

 private:
  ErrorKind kind_;
  std::string text_;
  std::string reason_;
};

// True only for a refusal whose reason contains "not found": the service answered and said the
// object is gone. Transport failures and status errors never count, whatever their text.
bool IsNotFound(const base::Error& err);
// True for LogSetClient.Read's "No such log set" result.
bool IsNoSuchLogSet(const base::Error& err);

class LogClient {
 public:
  LogClient(std::string account_key, std::shared_ptr<const Transport> transport);
  std::string AccountKey;

  base::Result<std::shared_ptr<leclient::Log>> Create(LogCreateRequest req,
                                                      std::stop_token stop = {}) const;
  base::Result<std::shared_ptr<leclient::Log>> Read(LogReadRequest req,
                                                    std::stop_token stop = {}) const;
  // "ok" is success; the result is the reply's log, null when the reply holds none.
  base::Result<std::shared_ptr<leclient::Log>> Update(LogUpdateRequest req,
                                                      std::stop_token stop = {}) const;
  base::Error Delete(LogDeleteRequest req, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<const Transport> transport_;
};

class LogSetClient {
 public:
  LogSetClient(std::string account_key, std::shared_ptr<const Transport> transport);
  std::string AccountKey;

  base::Result<std::shared_ptr<leclient::LogSet>> Create(LogSetCreateRequest req,
                                                         std::stop_token stop = {}) const;
  // With a key: the account's log set of that key, whatever its name. Without a key: the
  // first log set whose name equals req.Name. An account reply that is refused or malformed
  // (not a JSON object, "response" not "ok", "hosts" missing or not a list) fails with
  // "failed to read account: <reason>", never with "No such log set".
  base::Result<std::shared_ptr<leclient::LogSet>> Read(LogSetReadRequest req,
                                                       std::stop_token stop = {}) const;
  // The key of the account's log set holding the log `log_key` (a log's own reply does not
  // name its set). The account read fails as in Read; no set holding it is a kNoSuchLogSet
  // error.
  base::Result<std::string> KeyOfSetHolding(const std::string& log_key,
                                            std::stop_token stop = {}) const;
  // "ok" is success; the result is the reply's log set, null when the reply holds none.
  base::Result<std::shared_ptr<leclient::LogSet>> Update(LogSetUpdateRequest req,
                                                         std::stop_token stop = {}) const;
  base::Error Delete(LogSetDeleteRequest req, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<const Transport> transport_;
};

class LogTypeClient {
 public:
  LogTypeClient(std::string account_key, std::shared_ptr<const Transport> transport);
  std::string AccountKey;

  base::Result<std::vector<leclient::LogType>> ReadDefault(LogTypeListRequest req,
                                                           std::stop_token stop = {}) const;
  base::Result<std::vector<leclient::LogType>> Read(LogTypeListRequest req,
                                                    std::stop_token stop = {}) const;

 private:
  std::shared_ptr<const Transport> transport_;
};

class UserClient {
 public:
  UserClient(std::string user_key, std::shared_ptr<const Transport> transport);
  std::string UserKey;

  // A 200 reply is returned as read, whatever its "response".
  base::Result<std::shared_ptr<UserReadResponse>> Read(UserReadRequest req,
                                                       std::stop_token stop = {}) const;

 private:
  std::shared_ptr<const Transport> transport_;
};

struct Client {
  std::shared_ptr<LogClient> Log;
  std::shared_ptr<LogSetClient> LogSet;
  std::shared_ptr<UserClient> User;
  std::shared_ptr<LogTypeClient> LogType;
  // ClientOptions::read_back_waits, for the callers that read objects back.
  std::vector<std::chrono::milliseconds> ReadBackWaits;
};

// A client for the account key, with the endpoint and trust settings of the environment.
std::shared_ptr<Client> NewClient(std::string account_key);
std::shared_ptr<Client> NewClient(std::string account_key, ClientOptions options);

}  // namespace leclient
