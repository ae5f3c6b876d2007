#pragma once
// The emulator's account: log sets (the account's "hosts"), the logs inside them and the log
// type lists, answering the ten request kinds of the account API with the replies the service
// gives. Optionally persisted to a JSON file, rewritten (temp file, then rename) after every
// change.
//
// All methods are thread-safe; one mutex guards the whole account.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace emulator {

// Form fields in the order received.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field with this name, empty when absent.
std::string FieldValue(const Fields& fields, std::string_view name);

// How long an object created or changed through the API stays out of the account's reads:
// it is left out of `reads` reads that would have shown it, and of every read for `time` after
// the change; both must have passed before it shows. Zero for both: no lag.
struct Lag {
  int reads = 0;
  std::chrono::milliseconds time{0};
};

// What is left of an object's lag; not persisted.
struct Hidden {
  int reads = 0;
  std::chrono::steady_clock::time_point until{};
};

struct EmuLog {
  std::string key, name, token, filename, source, logtype, follow;
  int64_t retention = -1;
  int64_t created = 0;
  Hidden hidden;
};

struct EmuLogSet {
  std::string key, agent_key, name, hostname, distver, distname, system;
  int64_t c = 0;
  std::vector<EmuLog> logs;
  Hidden hidden;
};

struct EmuLogType {
  std::string key, title, desc, shortcut;
  bool is_default = false;
};

class Account {
 public:
  // account_key empty: every user key is accepted. state_file empty: memory only; otherwise
  // the file is loaded when it exists.
  Account(std::string account_key, std::string state_file);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Error from loading the state file, if any.
  base::Error load_error() const { return load_err_; }

  // Answers one request; the reply is always a JSON document (status 200).
  std::string Handle(const Fields& fields);
  nlohmann::json HandleJson(const Fields& fields);

  // The lag of objects created or changed from now on (register, set_host, new_log, set_log);
  // objects changed earlier keep theirs.
  void SetLag(Lag lag);
  // Ends the lag of every object: all show from the next read on.
  void ShowAll();

  // Seeding and inspection for tests. AddLog returns an empty key when the set is unknown.
  std::string AddLogSet(const std::string& name, const std::string& hostname);
  std::string AddLog(const std::string& logset_key, EmuLog log);
  std::vector<EmuLogSet> LogSets() const;
  nlohmann::json ToJson() const;

 private:
  nlohmann::json Dispatch(const Fields& f);
  nlohmann::json LogJson(const EmuLog& l) const;
  nlohmann::json LogSetJson(const EmuLogSet& s, bool with_logs) const;
  EmuLog* FindLog(const std::string& key, EmuLogSet** owner);
  EmuLogSet* FindLogSet(const std::string& key);
  // Whether a read may show the object now; a read it is kept out of counts against its lag.
  bool Shows(Hidden& h);
  void Hide(Hidden& h) const;
  nlohmann::json StateJson() const;  // mu_ held
  void Save();                       // mu_ held
  void Load();

  const std::string account_key_;
  const std::string state_file_;
  base::Error load_err_;
  mutable std::mutex mu_;
  std::vector<EmuLogSet> sets_;
  std::vector<EmuLogType> types_;
  Lag lag_;
  int64_t clock_ = 1400000000000;  // creation times, in milliseconds, strictly increasing
};

}  // namespace emulator
