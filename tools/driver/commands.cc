#include "tools/driver/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "tools/driver/config.h"
#include "tools/driver/confirm.h"
#include "tools/driver/engine.h"
#include "tools/driver/interrupts.h"
#include "tools/driver/outputs.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/state_file.h"

namespace driver {
namespace {

constexpr char kAccountKeyEnv[] = "LOGENTRIES_ACCOUNT_KEY";

void AddSecrets(const Config& config, const CommandOptions& opts, Output& out) {
  if (auto it = config.provider.find("account_key");
      it != config.provider.end() && it->second.IsString()) {
    out.AddSecret(it->second.AsString());
  }
  if (const char* key = std::getenv(kAccountKeyEnv)) out.AddSecret(key);
  const std::string prefix = std::string(kAccountKeyEnv) + "=";
  for (const std::string& e : opts.plugin_env) {
    if (e.rfind(prefix, 0) == 0) out.AddSecret(e.substr(prefix.size()));
  }
}

// Commands that write the state hold an exclusive lock on "<state>.lock" for their whole
// run, so two runs never interleave their saves. (The state file itself is replaced by
// rename on every save, so a lock on it would not hold.)
base::Result<base::UniqueFd> LockState(const std::string& state_path) {
  const std::string path = state_path + ".lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return {{}, base::Errorf("cannot open the lock file {}: {}", path, std::strerror(errno))};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return {{}, base::Errorf("the state file {} is in use by another le-host run", state_path)};
    }
    return {{}, base::Errorf("cannot lock {}: {}", path, std::strerror(errno))};
  }
  return {std::move(fd), {}};
}

int Fail(Output& out, const base::Error& err) {
  out.PrintError(err.Text());
  return 1;
}

bool HasChanges(const Plan& plan) {
  return std::any_of(plan.changes.begin(), plan.changes.end(), [](const PlannedChange& c) {
    return c.action != Action::kNoop && c.action != Action::kRead;
  });
}

int Run(Command command, const CommandOptions& opts, Engine& engine, const Config& config,
        StateFile& state, const RecordFunc& record, Output& out) {
  if (auto err = engine.Prepare(config)) return Fail(out, err);
  if (command == Command::kRefresh) {
    if (auto err = engine.Refresh(state, record)) return Fail(out, err);
    return 0;
  }
  // The plan starts from the account as it is now, not as the last run left it.
  if (opts.refresh) {
    auto [drift, derr] = engine.Reread(state, command == Command::kPlan ? nullptr : &record);
    if (derr) return Fail(out, derr);
    // Under --json the standard output holds the plan alone.
    if (!drift.empty() && opts.json) out.PrintWarning(RenderDrift(drift));
    if (!drift.empty() && !opts.json) out.Print(RenderDrift(drift));
  }
  auto [plan, perr] = command == Command::kDestroy ? engine.MakeDestroyPlan(state)
                                                   : engine.MakePlan(config, state);
  if (perr) return Fail(out, perr);
  out.Print(opts.json ? RenderPlanJson(plan.changes) : RenderPlan(plan.changes));
  const bool changes = HasChanges(plan);
  if (command == Command::kPlan) return opts.detailed_exitcode && changes ? 2 : 0;
  if (changes && !opts.auto_approve &&
      !Confirm(out, command == Command::kDestroy ? "Destroy every resource listed above?"
                                                 : "Apply these changes?")) {
    return 1;
  }

  out.Print("\n");
  Counts done;
  if (auto err = engine.Apply(config, plan, state, record, done)) return Fail(out, err);
  out.Print(command == Command::kDestroy
                ? fmt::format("\nDeleted: {}.\n", done.destroyed)
                : "\n" + ApplySummary(done) + "\n");
  if (command == Command::kApply) PrintOutputs(config, state, out);
  return 0;
}

// Where the whole state goes when the state file cannot be written: beside the
// configuration, which may well be on another file system than the state.
std::string FallbackPath(const std::string& config_path) {
  const std::filesystem::path config(config_path);
  return (config.parent_path() / (config.stem().string() + ".state.fallback.json")).string();
}

// The end of a run that wrote the state: the state file takes the whole state and the
// journal goes. When the state file cannot be written, the state goes to the fallback file,
// else to standard error, and the journal stays for the next run. 0 when the state was saved.
int SaveAtEnd(const std::string& state_path, const std::string& config_path, StateFile& state,
              Output& out) {
  base::Error err = SaveState(state_path, state);
  if (!err) {
    if (auto rerr = RemoveJournal(state_path)) out.PrintWarning(rerr.Text());
    return 0;
  }
  const std::string fallback = FallbackPath(config_path);
  StateFile copy = state;
  if (base::Error ferr = SaveState(fallback, copy); !ferr) {
    out.PrintError(fmt::format(
        "{}. The whole state was written to {} instead: once the state file can be written, "
        "move it there (mv {} {}) before running le-host again",
        err.Text(), fallback, fallback, state_path));
    return 1;
  } else {
    out.PrintError(fmt::format("{}. Writing it to {} failed too: {}", err.Text(), fallback,
                               ferr.Text()));
  }
  auto [text, terr] = StateText(state);
  if (terr) {
    out.PrintError("the state cannot be printed either: " + terr.Text());
    return 1;
  }
  out.PrintError("The whole state follows; save it as " + state_path +
                 " before running le-host again:\n" + text);
  return 1;
}

}  // namespace

std::string DefaultStatePath(const std::string& config_path) {
  const std::filesystem::path config(config_path);
  return (config.parent_path() / (config.stem().string() + ".state.json")).string();
}

int RunCommand(Command command, const CommandOptions& opts, Output& out) {
  if (command == Command::kImport) {
    return Fail(out, base::Errorf("import is not available in this build of le-host"));
  }
  auto [config, cerr] = LoadConfig(opts.config_path);
  if (cerr) return Fail(out, cerr);
  AddSecrets(config, opts, out);
  const std::string state_path =
      opts.state_path.empty() ? DefaultStatePath(opts.config_path) : opts.state_path;
  const bool writes = command != Command::kPlan;
  base::UniqueFd lock;
  if (writes) {
    auto [fd, lerr] = LockState(state_path);
    if (lerr) return Fail(out, lerr);
    lock = std::move(fd);
    if (auto err = PrepareStateFolder(state_path)) return Fail(out, err);
  }
  auto [state, serr] = LoadState(state_path);
  if (serr) return Fail(out, serr);
  // What a run that was killed recorded comes first. A plan only reads: it folds in memory.
  auto [folded, ferr] = FoldJournal(state_path, state);
  if (ferr) return Fail(out, ferr);
  if (folded > 0) {
    out.PrintWarning(fmt::format("took {} changes from the journal {} of a run that did not end",
                                 folded, JournalPath(state_path)));
  }
  std::unique_ptr<StateJournal> journal;
  if (writes) {
    if (folded > 0) {
      if (auto err = SaveState(state_path, state)) return Fail(out, err);
    }
    if (auto err = RemoveJournal(state_path)) return Fail(out, err);
    if (state.lineage.empty()) state.lineage = NewLineage();
    auto [j, jerr] = StateJournal::Create(state_path, state);
    if (jerr) return Fail(out, jerr);
    journal = std::move(j);
  }

  PluginOptions popts;
  popts.path = opts.plugin_path.empty() ? DefaultPluginPath() : opts.plugin_path;
  popts.env = opts.plugin_env;
  popts.log = opts.plugin_log;
  if (!popts.log) {
    auto [log, lerr] = LogFromEnvironment();
    if (lerr) return Fail(out, lerr);
    popts.log = std::move(log);
  }
  auto [session, err] = PluginSession::Start(popts);
  if (err) return Fail(out, err);

  Engine engine(session->provider(), out);
  const pid_t pid = session->pid();
  bool recorded = false;
  RecordFunc record = [&journal, &recorded](const StateFile& s, const std::string& address) {
    recorded = true;
    return journal->Record(s, address);
  };
  int status;
  {
    InterruptScope scope([&engine] { engine.Interrupt(); }, [&engine] { engine.Stop(); },
                         [pid] { ::kill(pid, SIGKILL); });
    if (InterruptRequested()) engine.Interrupt();  // the signal came before the scope
    if (InterruptLevel() >= 2) engine.Stop();
    status = Run(command, opts, engine, config, state, record, out);
  }
  session->Stop();
  bool saved = true;
  if (journal) {
    journal.reset();
    if (recorded) {
      saved = SaveAtEnd(state_path, opts.config_path, state, out) == 0;
    } else if (auto err = RemoveJournal(state_path)) {
      out.PrintWarning(err.Text());
    }
  }
  if (!saved) status = 1;
  if (engine.interrupted() && saved && writes) {
    out.PrintError(fmt::format("interrupted: the state file {} holds what was done", state_path));
  }
  return InterruptLevel() >= 2 ? 130 : status;
}

}  // namespace driver
