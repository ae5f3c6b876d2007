#pragma once
// StateStore: where a run keeps the state, its journal and its lock. Two kinds:
//
//   the state file (the default): "<name>.state.json", its journal "<name>.state.json.journal"
//     and the lock file "<name>.state.json.lock" beside it (see state_file.h);
//   PostgreSQL (--backend): rows of le_host_states and le_host_journal, and an advisory lock
//     held by the run's connection (see tools/pgstate/pg_backend.h), so a team shares them.
//
// Both follow the same rules: a run that writes takes the lock first and keeps it to the end;
// what a killed run recorded is folded in before anything else; each operation's result is
// recorded durably before the next one starts; the whole state is written once at the end,
// and only over the state that was read.
//
// A store is used by one run; only Record may be called from several threads at once.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "tools/driver/commands.h"
#include "tools/driver/output.h"
#include "tools/driver/state_file.h"

namespace driver {

class StateStore {
 public:
  virtual ~StateStore() = default;

  // What the store is, for messages: "state file prod.state.json", "state prod in PostgreSQL".
  virtual std::string Describe() const = 0;
  // Takes the lock of a run that writes the state; a held lock is refused at once, or waited
  // for up to the store's lock timeout.
  virtual base::Error Lock() = 0;
  // The stored state (empty when there is none) with what a killed run's journal recorded
  // folded in; the number of changes folded. With `writes` (under the lock) the folded state is
  // saved and the old journal cleared, so a new journal can begin.
  virtual base::Result<int> Load(StateFile& state, bool writes) = 0;
  // Starts this run's journal over `state`, giving it a lineage when it has none.
  virtual base::Error BeginJournal(StateFile& state) = 0;
  // Records the instance at `address` as it stands in `state` (or its removal), durably. May
  // be called from several threads at once; records made at the same time may share one write
  // to disk, and each call returns only once its own record is durable.
  virtual base::Error Record(const StateFile& state, const std::string& address) = 0;
  // Writes the whole state, raising its serial, and clears the journal.
  virtual base::Error Save(StateFile& state) = 0;
  // Ends a journal that recorded nothing, without saving.
  virtual base::Error EndJournal() = 0;
  // What a user does to put a state written to `file` back where this store keeps it ("move
  // it there (mv F S)", "push it (le-host state push F)").
  virtual std::string RestoreHint(const std::string& file) const = 0;
};

// The state file at `path`.
std::unique_ptr<StateStore> FileStore(const std::string& path);

// The state named `name` in the PostgreSQL database `conninfo` names.
base::Result<std::unique_ptr<StateStore>> PostgresStore(const std::string& conninfo,
                                                        const std::string& name,
                                                        std::chrono::milliseconds lock_timeout);

// The store a command's options choose: PostgreSQL when a backend is given (opts.backend,
// else the environment's LE_HOST_BACKEND, else the configuration's `configured`), holding the
// state named opts.state_name or after the configuration; else the state file.
base::Result<std::unique_ptr<StateStore>> OpenStore(const CommandOptions& opts,
                                                    const std::string& configured);
// The backend those settings choose; empty for the state file.
std::string BackendOf(const CommandOptions& opts, const std::string& configured);

// The state's name in a database when none is given: the configuration file's name without
// its extension (prod.json -> prod).
std::string DefaultStateName(const std::string& config_path);
// opts.state_name, else DefaultStateName of the configuration.
std::string StateNameOf(const CommandOptions& opts);

// `le-host state push [FILE]` copies a state file into the backend (refused when the backend
// holds a state of that name with another lineage); `state pull [FILE]` writes the backend's
// state to a file. FILE defaults to the configuration's state file. The exit status.
int RunStateCommand(bool push, const std::string& file, const CommandOptions& opts, Output& out);

}  // namespace driver
