/*
 * Keeps a run's state behind one interface, either in a local file guarded by flock or in a
 * PostgreSQL row guarded by the backend's lock. A writing run calls Lock, Load with writes,
 * BeginJournal, Record for each finished operation, then Save or EndJournal. Load rebuilds the
 * state from the last save plus the journal, so work recorded before a crash is not lost. In the
 * database store, serial numbers tie these steps together: journal entries carry the serial they
 * were made over, and Save passes on the serial that was read. The functions at the end choose a
 * store and copy states between file and database.
 */
#include "tools/driver/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "tools/pgstate/pg_backend.h"

namespace driver {
namespace {

using namespace std::chrono_literals;

class FileStateStore final : public StateStore {
 public:
  explicit FileStateStore(std::string path) : path_(std::move(path)) {}

  std::string Describe() const override { return "state file " + path_; }

  // An exclusive lock on "<state>.lock" (the state file itself is replaced by rename on every
  // save, so a lock on it would not hold).
  base::Error Lock() override {
    // O_CLOEXEC keeps a program started by this run from inheriting the descriptor, which would
    // otherwise hold the flock after the run itself has ended.
    const std::string path = path_ + ".lock";
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return base::Errorf("cannot open the lock file {}: {}", path, std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return base::Errorf("the state file {} is in use by another le-host run", path_);
      }
      return base::Errorf("cannot lock {}: {}", path, std::strerror(errno));
    }
    // The flock lasts as long as this descriptor is open, so it moves into the member and is
    // released when the store is destroyed. On the failure paths above, the local descriptor
    // closes at return.
    lock_ = std::move(fd);
    return PrepareStateFolder(path_);
  }

  // Without writes the journal is folded in memory only and the disk stays as it was. With writes
  // the folded state is saved before the journal is removed; in the other order, a crash between
  // the two would lose the folded changes. The journal is removed even when nothing was folded.
  base::Result<int> Load(StateFile& state, bool writes) override {
    auto [loaded, err] = LoadState(path_);
    if (err) return {0, err};
    state = std::move(loaded);
    auto [folded, ferr] = FoldJournal(path_, state);
    if (ferr) return {0, ferr};
    if (writes) {
      if (folded > 0) {
        if (auto err = SaveState(path_, state)) return {folded, err};
      }
      if (auto err = RemoveJournal(path_)) return {folded, err};
    }
    return {folded, {}};
  }

  base::Error BeginJournal(StateFile& state) override {
    // The lineage is set before Create, which is handed the state, so the journal and the later
    // save see the same one.
    if (state.lineage.empty()) state.lineage = NewLineage();
    auto [journal, err] = StateJournal::Create(path_, state);
    if (err) return err;
    journal_ = std::move(journal);
    return {};
  }

  base::Error Record(const StateFile& state, const std::string& address) override {
    std::lock_guard<std::mutex> lock(record_mu_);
    // The pointer is null before BeginJournal and again after Save or EndJournal, so a record made
    // outside that span is refused.
    if (!journal_) return base::Error::New("the state journal was not started");
    return journal_->Record(state, address);
  }

  // The journal object is destroyed before its file is removed. A failed SaveState returns before
  // RemoveJournal, which leaves the recorded changes for a later Load to fold.
  base::Error Save(StateFile& state) override {
    journal_.reset();
    if (auto err = SaveState(path_, state)) return err;
    return RemoveJournal(path_);
  }

  base::Error EndJournal() override {
    journal_.reset();
    return RemoveJournal(path_);
  }

  std::string RestoreHint(const std::string& file) const override {
    return fmt::format("move it there (mv {} {})", file, path_);
  }

 private:
  std::string path_;
  base::UniqueFd lock_;
  std::mutex record_mu_;  // the journal takes one line at a time
  std::unique_ptr<StateJournal> journal_;
};

// Builds the label given to the backend when a connection is opened, such as "ann@web1 pid 4242".
// An unset or empty USER gives "uid 1000" in place of the name, and a failed host lookup gives
// "localhost". The buffer is zeroed and one byte is held back, so a cut-off host name still ends
// in a null.
std::string WhoAmI() {
  const char* user = std::getenv("USER");
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fmt::format("{}@{} pid {}", user && *user ? user : "uid " + std::to_string(::getuid()),
                     host[0] ? host : "localhost", ::getpid());
}

class PgStateStore final : public StateStore {
 public:
  PgStateStore(std::unique_ptr<pgstate::PgBackend> db, std::chrono::milliseconds lock_timeout)
      : db_(std::move(db)), lock_timeout_(lock_timeout) {}

  std::string Describe() const override {
    return fmt::format("state {} in PostgreSQL", db_->name());
  }

  base::Error Lock() override { return db_->Lock(lock_timeout_); }

  // Replaces the caller's state from the start, so after an error it may be empty or hold only
  // some of the journal's entries and must not be used.
  base::Result<int> Load(StateFile& state, bool writes) override {
    auto [row, err] = db_->Load();
    if (err) return {0, err};
    state = StateFile{};
    // Stays empty when no row is found, which is how Save later tells Fold that no stored state
    // was read.
    read_serial_.reset();
    if (row) {
      auto [parsed, perr] = ParseState(row->document, Describe());
      if (perr) return {0, perr};
      // The two serials must agree because both are used: the row's becomes the one Save passes to
      // Fold, and the document's decides which journal entries apply.
      if (parsed.lineage != row->lineage || parsed.serial != row->serial) {
        return {0, base::Errorf("{} is damaged: its row says lineage {} serial {}, its document "
                                "lineage {} serial {}",
                                Describe(), row->lineage, row->serial, parsed.lineage,
                                parsed.serial)};
      }
      state = std::move(parsed);
      read_serial_ = row->serial;
    }
    auto [journal, jerr] = db_->LoadJournal();
    if (jerr) return {0, jerr};
    // Entries recorded over the state as it is stored are what a killed run did; entries over
    // an older serial were folded in already by the run that saved after them.
    int folded = 0;
    for (const pgstate::JournalEntry& entry : journal) {
      // With a stored serial of 7, entries marked 7 are applied and entries marked 6 are skipped.
      if (entry.serial != state.serial) continue;
      if (auto err = ApplyJournalEntry(state, entry.entry)) {
        return {folded, base::Errorf("{}: journal entry {}: {}", Describe(), entry.seq, err.Text())};
      }
      ++folded;
    }
    // The test is on the journal and not on folded, so leftover entries that were all skipped
    // still lead to a Save. That Save raises the serial, for example from 7 to 8.
    if (writes && !journal.empty()) {
      if (auto err = Save(state)) return {folded, err};
    }
    return {folded, {}};
  }

  base::Error BeginJournal(StateFile& state) override {
    if (state.lineage.empty()) state.lineage = NewLineage();
    // Entries are stamped with the serial of the stored state, which is what Load compares them
    // with if this run dies before Save.
    journal_serial_ = state.serial;
    seq_ = committed_ = 0;
    return {};
  }

  // Group commit: records that arrive while a commit is under way wait for it, and the next
  // commit takes all of them in one insert, so operations finishing together share one flush.
  base::Error Record(const StateFile& state, const std::string& address) override {
    // The line is built before the mutex is taken, so threads do not wait for each other's
    // formatting. A failure here uses up no sequence number.
    std::string line = JournalEntry(state, address);
    if (line.empty()) {
      return base::Errorf("cannot record {}: its metadata cannot be written as JSON", address);
    }
    std::unique_lock<std::mutex> lock(record_mu_);
    // Numbering and queueing happen under one lock, so pending_ stays in ascending order and the
    // last entry of a batch marks how far the commit reached.
    const int64_t mine = ++seq_;
    pending_.push_back({journal_serial_, mine, std::move(line)});
    // The first thread to find no commit running does the work for the others. Say entry 1 is
    // being committed when 2 and 3 arrive: both wait, then one of them wakes and commits 2 and 3
    // together, and the other finds committed_ at 3 and returns. A thread whose entry lies beyond
    // the first thousand goes round again.
    while (committed_ < mine && !failed_) {
      if (committing_) {
        committed_cv_.wait(lock);
        continue;
      }
      committing_ = true;
      // At most a thousand rows an insert, well inside the server's limit on parameters.
      const size_t n = std::min<size_t>(pending_.size(), 1000);
      std::vector<pgstate::JournalEntry> batch(std::make_move_iterator(pending_.begin()),
                                               std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      // The mutex is released during the database call so that other threads can queue entries
      // meanwhile; committing_ keeps a second Append from starting.
      lock.unlock();
      base::Error err = db_->Append(batch);
      lock.lock();
      committing_ = false;
      if (err) {
        failed_ = err;
      } else {
        committed_ = batch.back().seq;
      }
      committed_cv_.notify_all();
    }
    // The number is checked before the failure, so a record that was committed reports success
    // even if a later batch failed.
    return committed_ >= mine ? base::Error() : failed_;
  }

  // Works on a copy, so a failed Fold leaves the caller's serial unchanged, though a new lineage
  // stays. On success all serials move forward together, which lets the same store record and save
  // again. No Record may be running, since the counters are reset without the mutex.
  base::Error Save(StateFile& state) override {
    if (state.lineage.empty()) state.lineage = NewLineage();
    StateFile next = state;
    ++next.serial;
    auto [text, terr] = StateText(next);
    if (terr) return terr;
    if (auto err = db_->Fold(read_serial_, {next.lineage, next.serial, text, ""})) return err;
    state.serial = next.serial;
    read_serial_ = next.serial;
    journal_serial_ = next.serial;
    seq_ = committed_ = 0;
    return {};
  }

  // There is nothing to close: Record leaves no open handle, and a journal that recorded nothing
  // has added no rows.
  base::Error EndJournal() override { return {}; }

  std::string RestoreHint(const std::string& file) const override {
    return fmt::format("push it (le-host state push {} --state-name {})", file, db_->name());
  }

  pgstate::PgBackend& db() { return *db_; }

 private:
  std::unique_ptr<pgstate::PgBackend> db_;
  std::chrono::milliseconds lock_timeout_;
  std::optional<int64_t> read_serial_;  // the stored serial read; none: no state stored yet
  int64_t journal_serial_ = 0;
  std::mutex record_mu_;
  std::condition_variable committed_cv_;
  std::vector<pgstate::JournalEntry> pending_;  // recorded, not yet being committed
  int64_t seq_ = 0;        // the last entry's number
  int64_t committed_ = 0;  // entries up to this number are committed
  bool committing_ = false;
  base::Error failed_;  // a failed commit fails every record after it
};

}  // namespace

std::unique_ptr<StateStore> FileStore(const std::string& path) {
  return std::make_unique<FileStateStore>(path);
}

base::Result<std::unique_ptr<StateStore>> PostgresStore(const std::string& conninfo,
                                                        const std::string& name,
                                                        std::chrono::milliseconds lock_timeout) {
  auto [db, err] = pgstate::PgBackend::Open(conninfo, name, WhoAmI());
  if (err) return {nullptr, err};
  return {std::make_unique<PgStateStore>(std::move(db), lock_timeout), {}};
}

// Only the last extension is dropped, so prod.eu.json gives prod.eu. The folder is dropped too, so
// a/prod.json and b/prod.json share the name prod.
std::string DefaultStateName(const std::string& config_path) {
  return std::filesystem::path(config_path).stem().string();
}

std::string StateNameOf(const CommandOptions& opts) {
  return opts.state_name.empty() ? DefaultStateName(opts.config_path) : opts.state_name;
}

// An empty LE_HOST_BACKEND counts as unset and falls through to the configured value, so it cannot
// turn a configured backend off.
std::string BackendOf(const CommandOptions& opts, const std::string& configured) {
  if (!opts.backend.empty()) return opts.backend;
  if (const char* env = std::getenv("LE_HOST_BACKEND"); env && *env) return env;
  return configured;
}

// The state name and lock timeout matter only for PostgreSQL; the file store refuses a held lock
// at once.
base::Result<std::unique_ptr<StateStore>> OpenStore(const CommandOptions& opts,
                                                    const std::string& configured) {
  const std::string backend = BackendOf(opts, configured);
  if (backend.empty()) {
    return {FileStore(opts.state_path.empty() ? DefaultStatePath(opts.config_path)
                                              : opts.state_path),
            {}};
  }
  return PostgresStore(backend, StateNameOf(opts), opts.lock_timeout);
}

int RunStateCommand(bool push, const std::string& file, const CommandOptions& opts, Output& out) {
  auto fail = [&out](const base::Error& err) {
    out.PrintError(err.Text());
    return 1;
  };
  // The configuration may name the backend; without one there is nothing to read it from.
  std::string configured;
  // A missing configuration is accepted, since the option or the environment can name the backend.
  // One that exists but does not load ends the command, even when --backend is given.
  if (std::filesystem::exists(opts.config_path)) {
    auto [config, cerr] = LoadConfig(opts.config_path);
    if (cerr) return fail(cerr);
    configured = config.backend_postgres;
  }
  const std::string backend = BackendOf(opts, configured);
  if (backend.empty()) {
    return fail(base::Error::New(
        "state push and pull need a backend: --backend, LE_HOST_BACKEND or the configuration's "
        "\"backend\" block"));
  }
  const std::string path = file.empty() ? DefaultStatePath(opts.config_path) : file;
  const std::string name = StateNameOf(opts);
  auto [db, err] = pgstate::PgBackend::Open(backend, name, WhoAmI());
  if (err) return fail(err);
  // The concrete type is used, not OpenStore, because push needs db(). The store lives until the
  // function returns.
  PgStateStore store(std::move(db), opts.lock_timeout);
  if (auto err = store.Lock()) return fail(err);
  if (push) {
    auto [state, lerr] = LoadState(path);
    if (lerr) return fail(lerr);
    if (state.lineage.empty()) {
      return fail(base::Errorf(
          "{} has no lineage (le-host never saved it): there is nothing to push", path));
    }
    auto [text, terr] = StateText(state);
    if (terr) return fail(terr);
    // Push sends the file's own lineage and serial, unlike Save, which raises the serial.
    if (auto err = store.db().Push({state.lineage, state.serial, text, ""})) return fail(err);
    out.Print(fmt::format("Pushed {} (serial {}) to the {}.\n", path, state.serial,
                          store.Describe()));
    return 0;
  }
  StateFile state;
  // Loading with writes may save to the backend, which is why a pull takes the lock as well.
  auto [folded, lerr] = store.Load(state, /*writes=*/true);
  if (lerr) return fail(lerr);
  // Load leaves the lineage empty when it finds neither a row nor journal entries to save.
  if (state.lineage.empty()) return fail(base::Errorf("the backend holds no state named {}", name));
  // The backend's state as it is, its serial kept.
  auto [text, terr] = StateText(state);
  if (terr) return fail(terr);
  if (auto err = WriteStateText(path, text)) return fail(err);
  out.Print(fmt::format("Pulled the {} (serial {}) into {}.\n", store.Describe(), state.serial,
                        path));
  return 0;
}

}  // namespace driver
