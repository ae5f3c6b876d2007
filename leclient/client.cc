#include "leclient/client.h"

#include <cstdlib>

#include <fmt/format.h>

#include "leclient/reply_reader.h"
#include "leclient/transport.h"

namespace leclient {
namespace {

constexpr char kRedacted[] = "[account key]";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// At most this much of a body or reason is quoted in an error text.
constexpr size_t kMaxQuoted = 4096;

// The text cut to kMaxQuoted bytes (at a UTF-8 character boundary), followed by
// "… (N more bytes)" when anything was cut.
std::string Quote(std::string text) {
  if (text.size() <= kMaxQuoted) return text;
  size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  const size_t rest = text.size() - cut;
  text.resize(cut);
  return text + fmt::format("\u2026 ({} more bytes)", rest);
}

constexpr char kTooDeep[] = "the reply is nested deeper than 512 levels";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hex digits at text[at], or -1.
int HexAt(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    int d = HexDigit(text[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of an occurrence of the key at text[at], 0 when there is none. Each byte of the
// key may stand as itself, percent-encoded (either hex case), as "+" for a blank (form
// encoding), or JSON-escaped ("\/", "\"", "\\", "\uXXXX").
size_t KeyAt(std::string_view text, size_t at, std::string_view key) {
  size_t i = at;
  for (char c : key) {
    if (i >= text.size()) return 0;
    const char t = text[i];
    if (t == c) {
      i += 1;
    } else if (t == '+' && c == ' ') {
      i += 1;
    } else if (t == '%' && HexAt(text, i + 1, 2) == static_cast<unsigned char>(c)) {
      i += 3;
    } else if (t == '\\' && i + 1 < text.size() && text[i + 1] == c &&
               (c == '/' || c == '"' || c == '\\')) {
      i += 2;
    } else if (t == '\\' && i + 1 < text.size() && text[i + 1] == 'u' &&
               HexAt(text, i + 2, 4) == static_cast<unsigned char>(c)) {
      i += 6;
    } else {
      return 0;
    }
  }
  return i - at;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether an occurrence may start at text[at]: not in the middle of a word. An escape or a
// percent-encoded byte just before counts as a boundary.
bool StartsWhole(std::string_view text, size_t at) {
  if (at == 0 || !IsAlnum(text[at - 1])) return true;
  if (at >= 3 && text[at - 3] == '%' && HexAt(text, at - 2, 2) >= 0) return true;
  return at >= 2 && text[at - 2] == '\\';
}

// Keys shorter than this are masked only where they stand alone.
constexpr size_t kShortKey = 8;

// Reply bodies and reasons may echo the request; the key must not reach an error text, in any
// form it travels in. A short key is masked only where it is a whole word, so that the text
// around it stays readable; a longer one wherever it occurs. Redacted whole before quoting, so
// that a cut never leaves part of the key.
std::string Redact(std::string_view text, const std::string& key) {
  if (key.empty()) return std::string(text);
  const bool short_key = key.size() < kShortKey;
  std::string out;
  size_t copied = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t n = !short_key || StartsWhole(text, at) ? KeyAt(text, at, key) : 0;
    if (n > 0 && (!short_key || at + n == text.size() || !IsAlnum(text[at + n]))) {
      out.append(text.substr(copied, at - copied));
      out += kRedacted;
      at += n;
      copied = at;
    } else {
      at++;
    }
  }
  out.append(text.substr(copied));
  return out;
}

base::Error Fail(ErrorKind kind, std::string text, std::string reason = {}) {
  return base::Error(std::make_shared<ClientError>(kind, std::move(text), std::move(reason)));
}

// A change request whose reply never came: the service may have carried it out, so the error
// names the object and what may have become of it.
base::Error Unanswered(base::Error err, std::string_view object, std::string_view fate) {
  const auto* e = err.As<ClientError>();
  if (!e || e->kind() != ErrorKind::kNoReply) return err;
  return Fail(ErrorKind::kNoReply, fmt::format("{}; {} {}", err.Text(), object, fate));
}

constexpr char kMayExist[] = "may exist in the account now";
constexpr char kMayHaveChanged[] = "may have been changed in the account";
constexpr char kMayBeGone[] = "may be gone from the account";

// The common exchange: POST the form; a 200 reply is read into Reply and must say "ok", any
// other status is an error carrying the body. Error texts are "<prefix>: <reason or body>";
// the refusal prefix may depend on the reply.
template <class Reply, class RefusalPrefix>
base::Result<Reply> Exchange(const Transport& transport, const std::string& key, const Form& form,
                             std::stop_token stop, RefusalPrefix refusal_prefix,
                             const std::string& status_prefix) {
  auto [http, err] = transport.Post(form, stop);
  if (err) return {{}, err};
  if (http.status != 200) {
    return {{}, Fail(ErrorKind::kStatus,
                     fmt::format("{}: {}", status_prefix, Quote(Redact(http.body, key))))};
  }
  base::Result<Reply> out;
  if (NestedTooDeep(http.body)) {
    out.err = Fail(ErrorKind::kRefusal, fmt::format("{}: {}", refusal_prefix(out.value), kTooDeep),
                   kTooDeep);
    return out;
  }
  ReadReply(http.body, out.value);
  if (out.value.Response != "ok") {
    std::string reason = Quote(Redact(out.value.ResponseReason, key));
    out.err = Fail(ErrorKind::kRefusal, fmt::format("{}: {}", refusal_prefix(out.value), reason),
                   reason);
  }
  return out;
}

// An exchange whose "ok" reply must carry the object it is about (reply.*field), with its key:
// a create without an ID or a read yielding empty texts would corrupt the caller's state.
template <class Reply, class T>
base::Result<std::shared_ptr<T>> ObjectExchange(const Transport& transport, const std::string& key,
                                                const Form& form, std::stop_token stop,
                                                std::shared_ptr<T> Reply::*field,
                                                std::string_view what,
                                                const std::string& refusal_prefix,
                                                const std::string& status_prefix) {
  auto [reply, err] = Exchange<Reply>(
      transport, key, form, stop, [&](const Reply&) { return refusal_prefix; }, status_prefix);
  if (err) return {{}, err};
  const std::shared_ptr<T>& object = reply.*field;
  std::string reason;
  if (!object) {
    reason = fmt::format("the reply holds no {}", what);
  } else if (object->Key.empty()) {
    reason = fmt::format("the reply's {} has no key", what);
  } else {
    return {object, {}};
  }
  return {{}, Fail(ErrorKind::kRefusal, fmt::format("{}: {}", refusal_prefix, reason), reason)};
}

// An update: "ok" is success, with or without the object in the reply (null when it has none).
// The service has applied the change either way, and the caller reads the object back.
template <class Reply, class T>
base::Result<std::shared_ptr<T>> UpdateExchange(const Transport& transport, const std::string& key,
                                                const Form& form, std::stop_token stop,
                                                std::shared_ptr<T> Reply::*field,
                                                const std::string& refusal_prefix,
                                                const std::string& status_prefix) {
  auto [reply, err] = Exchange<Reply>(
      transport, key, form, stop, [&](const Reply&) { return refusal_prefix; }, status_prefix);
  if (err) return {{}, err};
  return {reply.*field, {}};
}

struct AccountRead {
  std::shared_ptr<UserReadResponse> reply;
  bool readable = false;
  bool hosts_listed = false;  // the reply's "hosts" was a list
  bool too_deep = false;      // not read: nested deeper than kMaxNesting
  base::Error err;
};

AccountRead ReadAccount(const Transport& transport, const std::string& user_key,
                        std::stop_token stop) {
  Form form{{"request", "get_user"}, {"load_hosts", "1"}, {"load_logs", "1"},
            {"load_alerts", "0"},    {"user_key", user_key}, {"id", "varnel"}};
  AccountRead out;
  auto [http, err] = transport.Post(form, stop);
  if (err) {
    out.err = err;
    return out;
  }
  if (http.status != 200) {
    out.err = Fail(ErrorKind::kStatus, fmt::format("Could not retrieve account info: {}",
                                                   Quote(Redact(http.body, user_key))));
    return out;
  }
  out.reply = std::make_shared<UserReadResponse>();
  out.too_deep = NestedTooDeep(http.body);
  out.readable = ReadReply(http.body, *out.reply, &out.hosts_listed);
  return out;
}

base::Result<std::vector<LogType>> ListLogTypes(const Transport& transport, const std::string& key,
                                                const char* request, std::stop_token stop) {
  Form form{{"request", request}, {"user_key", key}, {"id", "varnel"}};
  auto [reply, err] = Exchange<LogTypeListResponse>(
      transport, key, form, stop,
      [](const auto&) { return std::string("failed to retrieve default log type list"); },
      "Could not retrieve default log set info");
  if (err) return {{}, err};
  return {std::move(reply.List), {}};
}

// The account's log sets, from a reply that must be a readable account: status 200, a JSON
// object whose "response" is "ok" and whose "hosts" is a list. Anything else fails with
// "failed to read account: <reason>": a refused or malformed account read must not pass for an
// account without the caller's sets, or the caller would drop them from its state.
base::Result<std::vector<LogSet>> ReadLogSets(const Transport& transport, const std::string& key,
                                              std::stop_token stop) {
  AccountRead account = ReadAccount(transport, key, stop);
  if (account.err) return {{}, account.err};
  const UserReadResponse& user = *account.reply;
  std::string reason;
  if (account.too_deep) {
    reason = kTooDeep;
  } else if (!account.readable) {
    reason = "the reply is not a JSON object";
  } else if (user.Response != "ok") {
    reason = Quote(Redact(user.ResponseReason, key));
    if (reason.empty()) {
      reason = user.Response.empty()
                   ? std::string("the reply has no \"response\"")
                   : fmt::format("the service answered \"{}\"", Quote(Redact(user.Response, key)));
    }
  } else if (!account.hosts_listed) {
    reason = "the reply has no list of log sets (\"hosts\")";
  } else {
    return {std::move(account.reply->LogSets), {}};
  }
  return {{}, Fail(ErrorKind::kRefusal, fmt::format("failed to read account: {}", reason), reason)};
}

}  // namespace

ClientOptions ClientOptions::FromEnvironment() {
  ClientOptions o;
  o.api_url = Env("LOGENTRIES_API_URL");
  o.ca_file = Env("LOGENTRIES_CA_FILE");
  o.api_timeout = Env("LOGENTRIES_API_TIMEOUT");
  return o;
}

bool IsNotFound(const base::Error& err) {
  const auto* e = err.As<ClientError>();
  return e && e->kind() == ErrorKind::kRefusal && e->reason().find("not found") != std::string::npos;
}

bool IsNoSuchLogSet(const base::Error& err) {
  const auto* e = err.As<ClientError>();
  return e && e->kind() == ErrorKind::kNoSuchLogSet;
}

// ---- LogClient ------------------------------------------------------------------------

LogClient::LogClient(std::string account_key, std::shared_ptr<const Transport> transport)
    : AccountKey(std::move(account_key)), transport_(std::move(transport)) {}

base::Result<std::shared_ptr<Log>> LogClient::Create(LogCreateRequest req,
                                                     std::stop_token stop) const {
  Form form{{"request", "new_log"}, {"user_key", AccountKey}, {"host_key", req.LogSetKey},
            {"name", req.Name},     {"type", req.Type},       {"filename", req.Filename},
            {"retention", req.Retention}, {"source", req.Source}};
  auto out = ObjectExchange(*transport_, AccountKey, form, stop, &LogCreateResponse::Log, "log",
                            fmt::format("failed to create log {}", req.Name),
                            fmt::format("Could not retrieve log {}", req.Name));
  out.err = Unanswered(out.err, fmt::format("log {}", req.Name), kMayExist);
  return out;
}

base::Result<std::shared_ptr<Log>> LogClient::Read(LogReadRequest req, std::stop_token stop) const {
  Form form{{"request", "get_log"}, {"log_key", req.Key}};
  return ObjectExchange(*transport_, AccountKey, form, stop, &LogReadResponse::Log, "log",
                        fmt::format("failed to get log {}", req.Key),
                        fmt::format("Could not retrieve log {}", req.Key));
}

base::Result<std::shared_ptr<Log>> LogClient::Update(LogUpdateRequest req,
                                                     std::stop_token stop) const {
  Form form{{"request", "set_log"}, {"user_key", AccountKey}, {"log_key", req.Key},
            {"name", req.Name},     {"type", req.Type},       {"source", req.Source},
            {"filename", req.Filename}, {"retention", req.Retention}};
  auto out = UpdateExchange(*transport_, AccountKey, form, stop, &LogUpdateResponse::Log,
                            fmt::format("failed to update log {}", req.Name),
                            fmt::format("Could not retrieve log {}", req.Name));
  out.err = Unanswered(out.err, fmt::format("log {}", req.Name), kMayHaveChanged);
  return out;
}

base::Error LogClient::Delete(LogDeleteRequest req, std::stop_token stop) const {
  Form form{{"request", "rm_log"}, {"user_key", AccountKey}, {"host_key", req.LogSetKey},
            {"log_key", req.Key}};
  auto out = Exchange<LogDeleteResponse>(
             *transport_, AccountKey, form, stop,
             [this](const LogDeleteResponse& r) {
               return fmt::format("failed to delete log {}", Quote(Redact(r.Key, AccountKey)));
             },
             fmt::format("failed to delete log {}", req.Key));
  return Unanswered(out.err, fmt::format("log {}", req.Key), kMayBeGone);
}

// ---- LogSetClient ---------------------------------------------------------------------

LogSetClient::LogSetClient(std::string account_key, std::shared_ptr<const Transport> transport)
    : AccountKey(std::move(account_key)), transport_(std::move(transport)) {}

base::Result<std::shared_ptr<LogSet>> LogSetClient::Create(LogSetCreateRequest req,
                                                           std::stop_token stop) const {
  Form form{{"request", "register"}, {"user_key", AccountKey}, {"name", req.Name},
            {"hostname", req.Location}, {"distver", req.DistVer}, {"system", req.System},
            {"distname", req.DistName}};
  auto out = ObjectExchange(*transport_, AccountKey, form, stop, &LogSetCreateResponse::LogSet,
                            "log set", fmt::format("failed to create log {}", req.Name),
                            fmt::format("Could not retrieve log {}", req.Name));
  out.err = Unanswered(out.err, fmt::format("log set {}", req.Name), kMayExist);
  return out;
}

base::Result<std::shared_ptr<LogSet>> LogSetClient::Read(LogSetReadRequest req,
                                                         std::stop_token stop) const {
  auto [sets, err] = ReadLogSets(*transport_, AccountKey, stop);
  if (err) return {{}, err};
  // Identity is the key: a request with a key matches that set only, wherever in the list,
  // so a managed set is never re-keyed to another one of its name. The name decides only for
  // a request without a key (the data source's lookup). Empty texts never match: a set
  // without a key would clear the caller's ID.
  for (LogSet& set : sets) {
    if (set.Key.empty()) continue;
    const bool match = req.Key.empty() ? !req.Name.empty() && set.Name == req.Name
                                       : set.Key == req.Key;
    if (match) return {std::make_shared<LogSet>(std::move(set)), {}};
  }
  return {{}, Fail(ErrorKind::kNoSuchLogSet, fmt::format("No such log set with key {}", req.Key))};
}

base::Result<std::string> LogSetClient::KeyOfSetHolding(const std::string& log_key,
                                                        std::stop_token stop) const {
  auto [sets, err] = ReadLogSets(*transport_, AccountKey, stop);
  if (err) return {{}, err};
  for (const LogSet& set : sets) {
    if (set.Key.empty()) continue;
    for (const leclient::Log& log : set.Logs) {
      if (log.Key == log_key) return {set.Key, {}};
    }
  }
  return {{}, Fail(ErrorKind::kNoSuchLogSet,
                   fmt::format("No log set of the account holds log {}", log_key))};
}

base::Result<std::shared_ptr<LogSet>> LogSetClient::Update(LogSetUpdateRequest req,
                                                           std::stop_token stop) const {
  Form form{{"request", "set_host"}, {"user_key", AccountKey}, {"host_key", req.Key},
            {"name", req.Name}, {"hostname", req.Location}};
  auto out = UpdateExchange(*transport_, AccountKey, form, stop, &LogSetUpdateResponse::LogSet,
                            fmt::format("failed to update log set {}", req.Name),
                            fmt::format("Could not retrieve log set {}", req.Name));
  out.err = Unanswered(out.err, fmt::format("log set {}", req.Name), kMayHaveChanged);
  return out;
}

base::Error LogSetClient::Delete(LogSetDeleteRequest req, std::stop_token stop) const {
  Form form{{"request", "rm_host"}, {"user_key", AccountKey}, {"host_key", req.Key}};
  auto out = Exchange<LogSetDeleteResponse>(
             *transport_, AccountKey, form, stop,
             [this](const LogSetDeleteResponse& r) {
               return fmt::format("failed to delete log set {}", Quote(Redact(r.Key, AccountKey)));
             },
             fmt::format("failed to delete log set {}", req.Key));
  return Unanswered(out.err, fmt::format("log set {}", req.Key), kMayBeGone);
}

// ---- LogTypeClient --------------------------------------------------------------------

LogTypeClient::LogTypeClient(std::string account_key, std::shared_ptr<const Transport> transport)
    : AccountKey(std::move(account_key)), transport_(std::move(transport)) {}

base::Result<std::vector<LogType>> LogTypeClient::ReadDefault(LogTypeListRequest,
                                                              std::stop_token stop) const {
  return ListLogTypes(*transport_, AccountKey, "list_logtypes_default", stop);
}

base::Result<std::vector<LogType>> LogTypeClient::Read(LogTypeListRequest, std::stop_token stop) const {
  return ListLogTypes(*transport_, AccountKey, "list_logtypes", stop);
}

// ---- UserClient -----------------------------------------------------------------------

UserClient::UserClient(std::string user_key, std::shared_ptr<const Transport> transport)
    : UserKey(std::move(user_key)), transport_(std::move(transport)) {}

base::Result<std::shared_ptr<UserReadResponse>> UserClient::Read(UserReadRequest,
                                                                 std::stop_token stop) const {
  AccountRead account = ReadAccount(*transport_, UserKey, stop);
  return {std::move(account.reply), account.err};
}

// ---- NewClient ------------------------------------------------------------------------

std::shared_ptr<Client> NewClient(std::string account_key) {
  return NewClient(std::move(account_key), ClientOptions::FromEnvironment());
}

std::shared_ptr<Client> NewClient(std::string account_key, ClientOptions options) {
  auto client = std::make_shared<Client>();
  client->ReadBackWaits = options.read_back_waits;
  auto transport = std::make_shared<const Transport>(std::move(options));
  client->Log = std::make_shared<LogClient>(account_key, transport);
  client->LogSet = std::make_shared<LogSetClient>(account_key, transport);
  client->User = std::make_shared<UserClient>(account_key, transport);
  client->LogType = std::make_shared<LogTypeClient>(account_key, transport);
  return client;
}

}  // namespace leclient
