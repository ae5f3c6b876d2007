/*
 * Answers account requests, given as form fields, from an in-memory tree of log sets and their
 * logs. Handle and HandleJson take the account's mutex, and Dispatch picks a branch by the
 * "request" field, changes the tree through pointers from FindLogSet and FindLog, and calls Save
 * before it builds the reply. Dispatch and the private helpers take no lock of their own, so they
 * must run with it held. Changes made by request pass through Hide, and get_log and get_user ask
 * Shows before they report an object. The constructor runs Load, which reads the layout that
 * StateJson writes.
 */
#include "tools/emulator/account.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace emulator {
namespace {

using Json = nlohmann::json;

// The values 0 (UNLIMITED) and -1 (ACCOUNT_DEFAULT) are markers, not durations; -1 is also what a
// log gets when no retention was set.
struct Retention {
  const char* name;
  int64_t ms;
};
// Months count as 31 days and years as 365: 1M is 31 * 86400000 = 2678400000.
constexpr Retention kRetentions[] = {
    {"1W", 604800000},   {"2W", 1209600000},   {"1M", 2678400000},
    {"2M", 5356800000},  {"6M", 16070400000},  {"1Y", 31536000000},
    {"2Y", 63072000000}, {"UNLIMITED", 0},     {"ACCOUNT_DEFAULT", -1},
};

// Milliseconds as a decimal integer, or one of the retention names the configuration uses.
bool ParseRetention(const std::string& text, int64_t& out) {
  // Names go first because some start with a digit: read as a number, "2W" would stop at the W and
  // be rejected.
  for (const Retention& r : kRetentions) {
    if (text == r.name) return out = r.ms, true;
  }
  const char* end = text.data() + text.size();
  // The whole text must be consumed, so "30d" fails, though `out` then already holds 30; callers
  // must not use it after a false return. A minus sign is accepted, so "-1" means the same as
  // ACCOUNT_DEFAULT.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Builds a random key in the form of a version 4 UUID: the literal 4 is the version digit, and
// 0x8000 over 14 random bits makes the fourth group start with 8, 9, a or b. The generator is
// shared by all accounts in the process, hence a mutex of its own.
std::string NewKey() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

Json Refuse(std::string reason) { return Json{{"response", "error"}, {"reason", std::move(reason)}}; }

// The keys are fixed because logs in the state file refer to types by key while the types
// themselves are not saved. The last member decides whether list_logtypes_default includes the
// type.
const std::vector<EmuLogType>& BuiltinTypes() {
  static const std::vector<EmuLogType> kTypes = {
      {"5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0001", "Apache", "Apache access log", "apache", true},
      {"5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0002", "Nginx", "Nginx access log", "nginx", true},
      {"5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0003", "JSON", "JSON lines", "json", true},
      {"5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0004", "Syslog", "Syslog messages", "syslog", false},
      {"5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0005", "Heroku", "Heroku router log", "heroku", false},
      {"5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0006", "Windows", "Windows event log", "windows", false},
  };
  return kTypes;
}

Json TypeJson(const EmuLogType& t) {
  return Json{{"object", "logtype"}, {"title", t.title}, {"desc", t.desc}, {"key", t.key},
              {"shortcut", t.shortcut}};
}

}  // namespace

// Callers cannot tell an absent field from an empty one, so a check such as "Name is required"
// covers both.
std::string FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return {};
}

// A failed load does not throw. The caller has to look at load_error() before using the account,
// because the next change would rewrite the file from what is in memory.
Account::Account(std::string account_key, std::string state_file)
    : account_key_(std::move(account_key)), state_file_(std::move(state_file)), types_(BuiltinTypes()) {
  if (!state_file_.empty()) Load();
}

std::string Account::Handle(const Fields& fields) { return HandleJson(fields).dump(); }

Json Account::HandleJson(const Fields& fields) {
  // Held for the whole request, so that lookup, change and save are one step to other threads.
  std::lock_guard lock(mu_);
  return Dispatch(fields);
}

void Account::SetLag(Lag lag) {
  std::lock_guard lock(mu_);
  lag_ = lag;
}

void Account::ShowAll() {
  std::lock_guard lock(mu_);
  for (EmuLogSet& s : sets_) {
    s.hidden = {};
    for (EmuLog& l : s.logs) l.hidden = {};
  }
}

// Stamps the object with the lag in force now. Without a time lag the deadline is a zero time
// point, which Shows treats as passed.
void Account::Hide(Hidden& h) const {
  h.reads = lag_.reads;
  h.until = lag_.time.count() > 0 ? std::chrono::steady_clock::now() + lag_.time
                                  : std::chrono::steady_clock::time_point{};
}

// Asking has a side effect, so ask once per read and only for an object the read would report.
// With reads = 2 and no time lag, two calls return false (2 to 1, 1 to 0) and the third returns
// true. Reads are also used up while the deadline is still ahead, so the two lags run side by
// side.
bool Account::Shows(Hidden& h) {
  const bool hidden = h.reads > 0 || std::chrono::steady_clock::now() < h.until;
  if (hidden && h.reads > 0) h.reads--;
  return !hidden;
}

// The log's `source` goes out as "type" here but as "source" in StateJson, so replies and the
// state file are different layouts.
Json Account::LogJson(const EmuLog& l) const {
  return Json{{"object", "log"},       {"key", l.key},           {"name", l.name},
              {"token", l.token},      {"filename", l.filename}, {"type", l.source},
              {"logtype", l.logtype},  {"retention", l.retention}, {"created", l.created},
              {"follow", l.follow}};
}

// Leaves out agent_key, which register and set_host add to the reply themselves. Without logs the
// "logs" array is still present but empty, and get_user fills it; with logs, hidden ones are
// listed too.
Json Account::LogSetJson(const EmuLogSet& s, bool with_logs) const {
  Json logs = Json::array();
  if (with_logs) {
    for (const EmuLog& l : s.logs) logs.push_back(LogJson(l));
  }
  return Json{{"object", "host"},     {"key", s.key},       {"name", s.name},
              {"hostname", s.hostname}, {"distver", s.distver}, {"distname", s.distname},
              {"c", s.c},              {"logs", logs}};
}

// The pointer refers into sets_ and is good only until a set is added or removed, or mu_ is
// released.
EmuLogSet* Account::FindLogSet(const std::string& key) {
  for (EmuLogSet& s : sets_) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Searches every set, since a log key alone identifies a log. `owner` may be null and is written
// only on a hit.
EmuLog* Account::FindLog(const std::string& key, EmuLogSet** owner) {
  for (EmuLogSet& s : sets_) {
    for (EmuLog& l : s.logs) {
      if (l.key == key) {
        if (owner) *owner = &s;
        return &l;
      }
    }
  }
  return nullptr;
}

Json Account::Dispatch(const Fields& f) {
  const std::string kind = FieldValue(f, "request");
  const std::string user_key = FieldValue(f, "user_key");
  // get_log is answered without a user key; the log key is enough.
  if (kind != "get_log" && !account_key_.empty() && user_key != account_key_) {
    return Refuse("Invalid user key");
  }

  if (kind == "register") {
    EmuLogSet s;
    s.key = NewKey();
    s.agent_key = NewKey();
    s.name = FieldValue(f, "name");
    s.hostname = FieldValue(f, "hostname");
    s.distver = FieldValue(f, "distver");
    s.distname = FieldValue(f, "distname");
    s.system = FieldValue(f, "system");
    // The clock advances even if the name is refused below, so creation times can have gaps but do
    // not repeat.
    s.c = clock_++;
    if (s.name.empty()) return Refuse("Name is required");
    // Must come before push_back, which stores a copy, lag included.
    Hide(s.hidden);
    sets_.push_back(s);
    Save();
    return Json{{"response", "ok"}, {"agent_key", s.agent_key}, {"host_key", s.key},
                {"host", LogSetJson(s, true)}, {"worker", "emulator"}};
  }
  if (kind == "set_host") {
    EmuLogSet* s = FindLogSet(FieldValue(f, "host_key"));
    if (!s) return Refuse("Host not found");
    s->name = FieldValue(f, "name");
    s->hostname = FieldValue(f, "hostname");
    Hide(s->hidden);
    Save();
    return Json{{"response", "ok"}, {"agent_key", s->agent_key}, {"host_key", s->key},
                {"host", LogSetJson(*s, true)}, {"worker", "emulator"}};
  }
  if (kind == "rm_host") {
    const std::string key = FieldValue(f, "host_key");
    for (auto it = sets_.begin(); it != sets_.end(); ++it) {
      if (it->key == key) {
        // The set's logs go with it. `it` is invalid from here on, so the reply uses the copied
        // key.
        sets_.erase(it);
        Save();
        return Json{{"response", "ok"}, {"user_key", user_key}, {"host_key", key},
                    {"worker", "emulator"}};
      }
    }
    return Refuse("Host not found");
  }

  if (kind == "new_log" || kind == "set_log") {
    EmuLog fresh;
    EmuLog* l = &fresh;
    EmuLogSet* owner = nullptr;
    if (kind == "new_log") {
      owner = FindLogSet(FieldValue(f, "host_key"));
      if (!owner) return Refuse("Host not found");
    } else {
      l = FindLog(FieldValue(f, "log_key"), &owner);
      if (!l) return Refuse("Log not found");
    }
    // Edits go to a copy that is stored only after the last check, so a refused set_log leaves the
    // log as it was. The copy also carries over key, token, created and follow.
    EmuLog next = *l;
    next.name = FieldValue(f, "name");
    if (next.name.empty()) return Refuse("Name is required");
    next.filename = FieldValue(f, "filename");
    next.source = FieldValue(f, "source");
    if (next.source.empty()) next.source = "token";
    if (!ParseRetention(FieldValue(f, "retention"), next.retention)) {
      return Refuse(fmt::format("Invalid retention: {}", FieldValue(f, "retention")));
    }
    const std::string type = FieldValue(f, "type");
    // Without this, a set_log with an unknown type would keep the old type and pass the emptiness
    // check below. A type may be given by key or shortcut, but the key is what gets stored.
    next.logtype.clear();
    if (!type.empty()) {
      for (const EmuLogType& t : types_) {
        if (t.key == type || t.shortcut == type) next.logtype = t.key;
      }
      if (next.logtype.empty()) return Refuse(fmt::format("Unknown log type: {}", type));
    }
    if (kind == "new_log") {
      next.key = NewKey();
      next.token = NewKey();
      next.follow = "true";
      next.created = clock_++;
      Hide(next.hidden);
      owner->logs.push_back(next);
    } else {
      Hide(next.hidden);
      *l = next;
    }
    Save();
    return Json{{"response", "ok"}, {"log_key", next.key}, {"worker", "emulator"},
                {"log", LogJson(next)}};
  }
  if (kind == "get_log") {
    EmuLog* l = FindLog(FieldValue(f, "log_key"), nullptr);
    // A hidden log gets the same refusal as a missing one, and the attempt uses up one of its
    // reads. The lag of its set plays no part.
    if (!l || !Shows(l->hidden)) return Refuse("Log not found");
    return Json{{"response", "ok"}, {"log", LogJson(*l)}};
  }
  if (kind == "rm_log") {
    EmuLogSet* owner = nullptr;
    const std::string key = FieldValue(f, "log_key");
    EmuLog* l = FindLog(key, &owner);
    if (!l) return Refuse("Log not found");
    if (owner->key != FieldValue(f, "host_key")) return Refuse("Log not found in this host");
    // Logs are contiguous, so the pointer difference is the index. `l` no longer refers to this
    // log afterwards, while `owner` stays valid.
    owner->logs.erase(owner->logs.begin() + (l - owner->logs.data()));
    Save();
    return Json{{"response", "ok"}, {"host_key", owner->key}, {"user_key", user_key},
                {"log_key", key}, {"worker", "emulator"}};
  }

  if (kind == "list_logtypes_default" || kind == "list_logtypes") {
    Json list = Json::array();
    for (const EmuLogType& t : types_) {
      if (t.is_default || kind == "list_logtypes") list.push_back(TypeJson(t));
    }
    return Json{{"response", "ok"}, {"list", list}};
  }
  if (kind == "get_user") {
    Json hosts = Json::array();
    if (FieldValue(f, "load_hosts") == "1") {
      const bool with_logs = FieldValue(f, "load_logs") == "1";
      for (EmuLogSet& s : sets_) {
        // Logs of a hidden set are not asked, so their reads are not used up. If a set and its log
        // each have reads = 1, the first full read shows neither, the second the set alone, the
        // third both.
        if (!Shows(s.hidden)) continue;
        Json set = LogSetJson(s, false);
        for (EmuLog& l : s.logs) {
          // with_logs is tested first so that a read without logs does not count against their
          // lag.
          if (with_logs && Shows(l.hidden)) set["logs"].push_back(LogJson(l));
        }
        hosts.push_back(std::move(set));
      }
    }
    return Json{{"response", "ok"}, {"object", "user"}, {"user_key", user_key},
                {"hosts", hosts},   {"apps", Json::array()}, {"logs", Json::array()}};
  }
  return Refuse(fmt::format("Unknown request: {}", kind));
}

// Seeded sets and logs skip Hide and show at once, whatever the lag is.
std::string Account::AddLogSet(const std::string& name, const std::string& hostname) {
  std::lock_guard lock(mu_);
  EmuLogSet s;
  s.key = NewKey();
  s.agent_key = NewKey();
  s.name = name;
  s.hostname = hostname;
  s.c = clock_++;
  sets_.push_back(s);
  Save();
  return s.key;
}

std::string Account::AddLog(const std::string& logset_key, EmuLog log) {
  std::lock_guard lock(mu_);
  EmuLogSet* s = FindLogSet(logset_key);
  if (!s) return {};
  // Values the caller supplies are kept; only missing ones are generated.
  if (log.key.empty()) log.key = NewKey();
  if (log.token.empty()) log.token = NewKey();
  if (log.created == 0) log.created = clock_++;
  s->logs.push_back(log);
  Save();
  return log.key;
}

std::vector<EmuLogSet> Account::LogSets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

Json Account::ToJson() const {
  std::lock_guard lock(mu_);
  return StateJson();
}

// Separate from ToJson because Save needs it with mu_ already held, and locking a std::mutex twice
// in one thread is undefined. A field added here must be read in Load too.
Json Account::StateJson() const {
  Json sets = Json::array();
  for (const EmuLogSet& s : sets_) {
    Json logs = Json::array();
    for (const EmuLog& l : s.logs) {
      logs.push_back(Json{{"key", l.key}, {"name", l.name}, {"token", l.token},
                          {"filename", l.filename}, {"source", l.source}, {"logtype", l.logtype},
                          {"follow", l.follow}, {"retention", l.retention}, {"created", l.created}});
    }
    sets.push_back(Json{{"key", s.key}, {"agent_key", s.agent_key}, {"name", s.name},
                        {"hostname", s.hostname}, {"distver", s.distver}, {"distname", s.distname},
                        {"system", s.system}, {"c", s.c}, {"logs", logs}});
  }
  return Json{{"log_sets", sets}, {"clock", clock_}};
}

// Called with mu_ held.
void Account::Save() {
  if (state_file_.empty()) return;
  std::string text = StateJson().dump(2);
  // Same directory as the target, so the rename stays within one file system and replaces the old
  // file in one step.
  const std::string tmp = state_file_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    // On a failed open or write the previous file stays in place. The change lives on in memory,
    // and the next Save writes the full state again.
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), state_file_.c_str());
}

void Account::Load() {
  std::ifstream in(state_file_, std::ios::binary);
  if (!in) return;  // a new account
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed or empty text yields a discarded value instead of a throw.
  Json doc = Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    load_err_ = base::Errorf("state file {} is not a JSON object", state_file_);
    return;
  }
  try {
    // value() falls back to the default for a missing key but throws for a wrong type, which the
    // handler below catches. Restoring the clock keeps new creation times after the saved ones.
    clock_ = doc.value("clock", clock_);
    for (const Json& js : doc.value("log_sets", Json::array())) {
      EmuLogSet s;
      s.key = js.value("key", "");
      s.agent_key = js.value("agent_key", "");
      s.name = js.value("name", "");
      s.hostname = js.value("hostname", "");
      s.distver = js.value("distver", "");
      s.distname = js.value("distname", "");
      s.system = js.value("system", "");
      s.c = js.value("c", int64_t{0});
      for (const Json& jl : js.value("logs", Json::array())) {
        EmuLog l;
        l.key = jl.value("key", "");
        l.name = jl.value("name", "");
        l.token = jl.value("token", "");
        l.filename = jl.value("filename", "");
        l.source = jl.value("source", "");
        l.logtype = jl.value("logtype", "");
        l.follow = jl.value("follow", "");
        l.retention = jl.value("retention", int64_t{-1});
        l.created = jl.value("created", int64_t{0});
        s.logs.push_back(l);
      }
      sets_.push_back(s);
    }
  } catch (const std::exception& e) {
    // Drops the sets read before the error, so no partial tree remains.
    sets_.clear();
    load_err_ = base::Errorf("state file {}: {}", state_file_, e.what());
  }
}

}  // namespace emulator
