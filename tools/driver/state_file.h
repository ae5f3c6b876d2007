#pragma once
// The driver's state file: every instance the provider created or read, with the state the
// provider returned for it (ID, flat attributes, metadata, tainted flag) and the addresses it
// depended on when it was last applied (so removed instances can still be destroyed in the
// right order). JSON:
//
//   {"version": 1, "lineage": "9f0c…", "serial": 4, "instances": [
//     {"mode": "managed", "type": "logentries_log", "name": "web",
//      "depends_on": ["logentries_logset.app"],
//      "id": "...", "attributes": {...}, "meta": {...}, "tainted": false}]}
//
// The lineage is a random id made when the state is first saved; the serial is raised at
// every save. Together they tell whether a state is the one something (a saved plan, a
// journal) was made from.
//
// Saving writes a temporary file beside the target, flushes it to disk and renames it over
// the target, so a reader sees the old file or the new one, never a torn one. The file is
// created readable by its owner only: attribute values (log tokens) are account secrets.
//
// While a run changes the state it records each operation's result in a journal beside the
// state file ("<state>.journal", one JSON line per change, synced), so that the cost of a
// change does not grow with the state and a run that is killed loses nothing: the next run
// folds the journal into the state before it does anything else.
//
//   {"lineage": "9f0c…", "serial": 4}                 the state the journal builds on
//   {"put": {"mode": "managed", "type": …}}           an instance as it now stands
//   {"remove": "logentries_log.web"}                  an instance that is gone
//
// Plain records; the functions may be called from any thread on distinct files.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/instance.h"
#include "tools/driver/config.h"

namespace driver {

struct StoredInstance {
  Mode mode = Mode::kManaged;
  std::string type, name;
  std::vector<std::string> depends_on;
  core::InstanceStatePtr state;  // never null in a loaded or saved file

  std::string Address() const { return AddressOf(mode, type, name); }
};

struct StateFile {
  std::string lineage;  // empty until the state is first saved
  int64_t serial = 0;   // counts the saves
  std::map<std::string, StoredInstance> instances;  // by address

  // The instance at an address, or null.
  StoredInstance* Find(const std::string& address);
  const StoredInstance* Find(const std::string& address) const;
  // Replaces the instance at its address, or adds it.
  void Put(StoredInstance instance);
  void Remove(const std::string& address);
};

// A new random lineage id (32 hex digits).
std::string NewLineage();

// A missing file is an empty state.
base::Result<StateFile> LoadState(const std::string& path);
// What LoadState does with the file's text; `where` names it in errors.
base::Result<StateFile> ParseState(std::string_view text, const std::string& where);
// The state as the file's text (what SaveState writes, with the serial it has now).
base::Result<std::string> StateText(const StateFile& state);
// Gives the state a lineage when it has none, raises the serial and writes the file
// atomically. The serial is raised only when the file was written.
base::Error SaveState(const std::string& path, StateFile& state);
// Writes a state file's text as SaveState does: a temporary file beside the target (readable
// by its owner only), flushed, renamed over it, then the folder flushed, so that after a crash
// the file's name leads to the old text or the new one.
base::Error WriteStateText(const std::string& path, std::string_view text);

// For a run that will write the state, under its lock: removes temporary files a killed save
// left beside the state file, and refuses a state file its owner may not write (replacing it
// by rename would otherwise go through regardless of its mode).
base::Error PrepareStateFolder(const std::string& path);

std::string JournalPath(const std::string& state_path);

// The journal line (without its line feed) that records the instance at `address` as it
// stands in `state`; empty when the instance's metadata cannot be written as JSON.
std::string JournalEntry(const StateFile& state, const std::string& address);
// Applies one journal line (a "put" or a "remove") to the state.
base::Error ApplyJournalEntry(StateFile& state, std::string_view line);

// Folds a journal left beside the state file by an earlier run into `state` (in memory):
// the number of changes taken from it (0 when there is none, or when the state was saved
// after it). A torn last line (the run died while writing it) is left out. The journal file
// itself stays; the caller saves the state and then removes it with RemoveJournal.
base::Result<int> FoldJournal(const std::string& state_path, StateFile& state);
base::Error RemoveJournal(const std::string& state_path);

// The journal of one run, open for appending. Start it only once any earlier journal was
// folded and removed; the state it is given must have its lineage.
class StateJournal {
 public:
  static base::Result<std::unique_ptr<StateJournal>> Create(const std::string& state_path,
                                                             const StateFile& state);
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;
  ~StateJournal();

  // Appends the instance at `address` as it stands in `state` (or its removal when it is not
  // there) and syncs it to disk. Callers serialise their calls.
  base::Error Record(const StateFile& state, const std::string& address);
  // Bytes appended so far, the first line included.
  int64_t bytes() const { return bytes_; }

 private:
  StateJournal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  base::Error Append(const std::string& line);

  std::string path_;
  int fd_;
  int64_t bytes_ = 0;
};

}  // namespace driver
