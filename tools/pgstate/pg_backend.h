#pragma once
// PgBackend: le-host's state and lock kept in a PostgreSQL database, so that a team sharing one
// account shares one state.
//
// Tables, made on first use (each row carries the schema version it was written with):
//
//   le_host_states   name (key), lineage, serial, document (jsonb), updated_at, updated_by
//   le_host_journal  name, serial, seq, entry (jsonb); (name, serial, seq) is the key
//   le_host_locks    name (key), holder, since: who holds the advisory lock of a state
//
// Locking: a session-level advisory lock keyed by the state's name, held as long as the
// connection lives; a run that dies loses its connection and with it the lock. The holder's
// row only describes the lock for the message a second run prints; a left-over row means
// nothing once the lock itself is free.
//
// Durability: each journal entry is its own committed insert. Fold writes the new document and
// removes the journal in one transaction, and only over the serial that was read, so two
// writers never overwrite each other.
//
// The connection text is a secret (it may carry a password): it is never part of an error;
// Redacted() is the form to show. One PgBackend is one connection: use it from one thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pgstate {

// The connection text with any password replaced by "(sensitive)"; unparsable text shows as
// "(sensitive)" as a whole.
std::string Redacted(const std::string& conninfo);

struct StoredState {
  std::string lineage;
  int64_t serial = 0;
  std::string document;  // the state document as JSON text
  std::string updated_by;
};

struct JournalEntry {
  int64_t serial = 0;  // the serial of the state the entry was recorded over
  int64_t seq = 0;
  std::string entry;  // JSON text
};

class PgBackend {
 public:
  // Connects and makes the tables when they are missing. `who` names this run in the lock
  // row and in updated_by (for example "user@host pid 123").
  static base::Result<std::unique_ptr<PgBackend>> Open(const std::string& conninfo,
                                                       std::string name, std::string who);
  ~PgBackend();
  PgBackend(const PgBackend&) = delete;
  PgBackend& operator=(const PgBackend&) = delete;

  const std::string& name() const { return name_; }

  // Takes the state's lock. With a zero timeout a held lock is refused at once; otherwise it
  // is retried until the timeout. The refusal names the holder and since when.
  base::Error Lock(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  base::Error Unlock();

  // The stored state, or nothing when no state of this name exists.
  base::Result<std::optional<StoredState>> Load();
  // The journal rows of this state, in order.
  base::Result<std::vector<JournalEntry>> LoadJournal();
  // Records one entry, committed when this returns.
  base::Error Append(const JournalEntry& entry);
  // Records the entries in one insert, committed together when this returns.
  base::Error Append(const std::vector<JournalEntry>& entries);
  // In one transaction: writes `next` as the state if the stored serial is still
  // `read_serial` (or, with `read_serial` absent, if no state of this name exists), and
  // removes the journal. Refused, with nothing written, when another run has moved on.
  base::Error Fold(std::optional<int64_t> read_serial, const StoredState& next);
  // Copies a state in: refused when a state of this name with another lineage exists.
  base::Error Push(const StoredState& state);

  // False once the connection is gone (the server stopped, the network failed).
  bool Alive();

 private:
  struct Conn;
  PgBackend(std::unique_ptr<Conn> conn, std::string name, std::string who);

  std::unique_ptr<Conn> conn_;
  std::string name_, who_;
  bool locked_ = false;
};

}  // namespace pgstate
