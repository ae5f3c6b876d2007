/*
 * Carries one driver command from its options to an exit status. RunCommand settles the
 * configuration, targets and state store, then locks the store, loads the state and opens the
 * journal before the plugin starts. Run then does the command's own work through the engine, with
 * the loaded state passed by reference and a record callback that writes to the store. That
 * callback also sets a flag, and the flag decides whether the run ends with a save of the whole
 * state or with just the end of the journal. A plan takes no lock, opens no journal and saves no
 * state.
 */
#include "tools/driver/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "tools/driver/config.h"
#include "tools/driver/confirm.h"
#include "tools/driver/engine.h"
#include "tools/driver/interrupts.h"
#include "tools/driver/outputs.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/saved_plan.h"
#include "tools/driver/state_file.h"
#include "tools/driver/state_store.h"
#include "tools/driver/terminal_input.h"

namespace driver {
namespace {

constexpr char kAccountKeyEnv[] = "LOGENTRIES_ACCOUNT_KEY";

// The key can come from three places that may hold different values, so each one found is
// registered: the provider block, the driver's own environment and the extra environment for the
// plugin. A provider value that is not a string is skipped.
void AddSecrets(const Config& config, const CommandOptions& opts, Output& out) {
  if (auto it = config.provider.find("account_key");
      it != config.provider.end() && it->second.IsString()) {
    out.AddSecret(it->second.AsString());
  }
  if (const char* key = std::getenv(kAccountKeyEnv)) out.AddSecret(key);
  const std::string prefix = std::string(kAccountKeyEnv) + "=";
  for (const std::string& e : opts.plugin_env) {
    // rfind with position 0 matches at the start of the entry only. The prefix includes the "=",
    // so a longer variable name that merely begins the same way does not match.
    if (e.rfind(prefix, 0) == 0) out.AddSecret(e.substr(prefix.size()));
  }
}

int Fail(Output& out, const base::Error& err) {
  out.PrintError(err.Text());
  return 1;
}

// Reads and no-ops do not count. A plan made up of data source reads alone therefore exits 0 under
// detailed_exitcode, and an apply of it asks for no confirmation.
bool HasChanges(const Plan& plan) {
  return std::any_of(plan.changes.begin(), plan.changes.end(), [](const PlannedChange& c) {
    return c.action != Action::kNoop && c.action != Action::kRead;
  });
}

// --target: only the named resources, with what they need (their dependencies; for a
// destroy, what depends on them, which has to go first).
base::Error LimitToTargets(Plan& plan, const std::vector<std::string>& targets,
                           const StateFile& state, bool destroy) {
  if (targets.empty()) return {};
  Graph graph;  // address -> the addresses it leads to
  if (destroy) {
    for (const auto& [address, inst] : state.instances) {
      // The stored edges are turned round here. If web depends on app, graph[app] holds web, so a
      // destroy that targets app keeps web in the plan too.
      for (const std::string& d : inst.depends_on) graph[d].insert(address);
    }
  } else {
    graph = plan.dependencies;
    for (const auto& [address, inst] : state.instances) {
      // The plan's own edges win. Stored ones fill in just the addresses the plan has no entry
      // for, such as a resource that was taken out of the configuration but is still in the state.
      if (!graph.count(address)) graph[address].insert(inst.depends_on.begin(), inst.depends_on.end());
    }
  }
  for (const std::string& t : targets) {
    // Being known to either side is enough, so a resource that exists only in the state can still
    // be named. This check comes before the erase below, which would otherwise turn a mistyped
    // address into a smaller plan with no error.
    if (!plan.dependencies.count(t) && !state.Find(t)) {
      return base::Errorf("--target {}: there is no such resource in the configuration or the state",
                          t);
    }
  }
  const std::set<std::string> keep = Reach(graph, targets);
  std::erase_if(plan.changes, [&keep](const PlannedChange& c) { return !keep.count(c.address); });
  return {};
}

// Compared as sets, so order and repeats do not matter: A, B, A equals B, A.
bool SameTargets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// "--target A --target B", or "no --target".
std::string TargetFlags(const std::vector<std::string>& targets) {
  if (targets.empty()) return "no --target";
  std::string text;
  for (const std::string& t : targets) text += (text.empty() ? "--target " : " --target ") + t;
  return text;
}

// What a saved plan carries besides itself, or what `plan --out` saves.
struct PlanFile {
  // Borrowed from RunCommand's local saved_plan, which has to outlive Run. Null for everything but
  // apply FILE, and Run uses that to choose between comparing plans and asking the user.
  const SavedPlan* from = nullptr;   // apply FILE
  std::string configuration;         // plan --out: the configuration's text
};

// Import and refresh finish early because they need no plan. The other three share one path of
// reread, plan, limit and print, where plan stops and apply and destroy go on. For commands that
// write, the caller must already hold the lock and have begun the journal, since record may be
// called from the first engine step on.
int Run(Command command, const CommandOptions& opts, Engine& engine, const Config& config,
        StateFile& state, const RecordFunc& record, const PlanFile& plan_file, Output& out) {
  if (auto err = engine.Prepare(config)) {
    // The hint about a missing key is added only after Prepare has failed, so the driver itself
    // does not insist on a key. A variable that is set but empty counts as missing.
    const char* env = std::getenv(kAccountKeyEnv);
    if (!config.provider.count("account_key") && !(env && *env)) {
      return Fail(out, base::Errorf("{}: no account key: set \"account_key\" in the "
                                    "configuration's provider block or {} in the environment "
                                    "(or run le-host at a terminal to be asked for it)",
                                    err.Text(), kAccountKeyEnv));
    }
    return Fail(out, err);
  }
  if (command == Command::kImport) {
    if (auto err = engine.Import(config, opts.import_address, opts.import_id, state, record)) {
      return Fail(out, err);
    }
    return 0;
  }
  if (command == Command::kRefresh) {
    if (auto err = engine.Refresh(state, record, opts.targets)) return Fail(out, err);
    return 0;
  }
  // The plan starts from the account as it is now, not as the last run left it.
  if (opts.refresh) {
    // A plan passes null in place of the record callback, because it holds no lock and has begun
    // no journal to record into.
    auto [drift, derr] = engine.Reread(state, command == Command::kPlan ? nullptr : &record);
    if (derr) return Fail(out, derr);
    // Under --json the standard output holds the plan alone.
    if (!drift.empty() && opts.json) out.PrintWarning(RenderDrift(drift));
    if (!drift.empty() && !opts.json) out.Print(RenderDrift(drift));
  }
  auto [plan, perr] = command == Command::kDestroy ? engine.MakeDestroyPlan(state)
                                                   : engine.MakePlan(config, state);
  if (perr) return Fail(out, perr);
  // Limiting comes before the plan is printed, tested for changes, saved or compared with a saved
  // one, so all of these see the same narrowed list.
  if (auto err = LimitToTargets(plan, opts.targets, state, command == Command::kDestroy)) {
    return Fail(out, err);
  }
  if (!opts.targets.empty()) {
    out.PrintWarning("the plan is limited to the --target resources and what they need; the "
                     "rest of the configuration may still differ from the account");
  }
  out.Print(opts.json ? RenderPlanJson(plan.changes) : RenderPlan(plan.changes));
  const bool changes = HasChanges(plan);
  if (command == Command::kPlan) {
    if (!opts.plan_out.empty()) {
      // The values are positional and must stay in step with the members of SavedPlan. On apply
      // FILE, RunCommand compares lineage and serial with the loaded state and takes the refresh
      // setting, paths, configuration text and targets back from here.
      SavedPlan saved{state.lineage,          state.serial,
                      opts.refresh,           opts.config_path,
                      opts.state_path,        plan_file.configuration,
                      RenderPlanJson(plan.changes), opts.targets};
      if (auto err = WriteSavedPlan(opts.plan_out, saved)) return Fail(out, err);
      out.Print(fmt::format("\nThe plan was saved to {}; le-host apply {} carries out exactly it.\n",
                            opts.plan_out, opts.plan_out));
    }
    return opts.detailed_exitcode && changes ? 2 : 0;
  }
  if (plan_file.from) {
    // Made again from the same configuration and state, it must be the plan that was saved.
    if (nlohmann::json::parse(RenderPlanJson(plan.changes)) !=
        nlohmann::json::parse(plan_file.from->changes)) {
      return Fail(out, base::Errorf("the plan in {} no longer matches what the account and the "
                                    "state ask for now; make the plan again",
                                    opts.plan_in));
    }
  } else if (changes && !opts.auto_approve &&
      !Confirm(out, command == Command::kDestroy ? "Destroy every resource listed above?"
                                                 : "Apply these changes?")) {
    return 1;
  }

  out.Print("\n");
  Counts done;
  // A failure here skips the summary and the outputs. Changes recorded before it are not lost,
  // because RunCommand looks at its recorded flag and not at this status when it decides to save.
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
  // For example, conf/prod.json gives conf/prod.state.fallback.json. The extra ".fallback" keeps
  // it apart from the default state file, conf/prod.state.json, which sits in the same folder.
  const std::filesystem::path config(config_path);
  return (config.parent_path() / (config.stem().string() + ".state.fallback.json")).string();
}

// The end of a run that wrote the state: the store takes the whole state and the journal
// goes. When the store cannot be written, the state goes to the fallback file, else to
// standard error, and the journal stays for the next run. 0 when the state was saved.
int SaveAtEnd(StateStore& store, const std::string& config_path, StateFile& state,
              Output& out) {
  base::Error err = store.Save(state);
  if (!err) return 0;
  const std::string fallback = FallbackPath(config_path);
  // SaveState works on a copy, so nothing it does to its argument can reach the state that is
  // printed further down if this write fails as well.
  StateFile copy = state;
  // ferr is declared in the if statement so that the else branch can still report it. Success here
  // returns 1 all the same, since the store itself does not hold the new state.
  if (base::Error ferr = SaveState(fallback, copy); !ferr) {
    out.PrintError(fmt::format(
        "{}. The whole state was written to {} instead: once the {} can be written, {} before "
        "running le-host again",
        err.Text(), fallback, store.Describe(), store.RestoreHint(fallback)));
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
  out.PrintError("The whole state follows; " + store.RestoreHint("it") +
                 " before running le-host again:\n" + text);
  return 1;
}

}  // namespace

std::string DefaultStatePath(const std::string& config_path) {
  // Only the last extension is dropped, so prod.eu.json gives prod.eu.state.json. A bare file name
  // has an empty parent path, and the result is then relative to the working directory too.
  const std::filesystem::path config(config_path);
  return (config.parent_path() / (config.stem().string() + ".state.json")).string();
}

int RunCommand(Command command, const CommandOptions& opts, Output& out) {
  if (command == Command::kImport && (opts.import_address.empty() || opts.import_id.empty())) {
    return Fail(out, base::Error::New("import needs an ADDRESS and an ID"));
  }
  if (opts.parallelism < 1) {
    return Fail(out, base::Errorf("--parallelism must be at least 1, not {}", opts.parallelism));
  }
  // apply FILE: the configuration, the state and the refresh are the saved plan's.
  CommandOptions run_opts = opts;
  SavedPlan saved_plan;
  PlanFile plan_file;
  if (command == Command::kApply && !opts.plan_in.empty()) {
    auto [p, perr] = ReadSavedPlan(opts.plan_in);
    if (perr) return Fail(out, perr);
    saved_plan = std::move(p);
    plan_file.from = &saved_plan;
    run_opts.config_path = saved_plan.config_path;
    // A state path given by the caller wins over the saved one. Pointing it at a different state
    // is caught by the lineage and serial check after the load.
    if (run_opts.state_path.empty()) run_opts.state_path = saved_plan.state_path;
    run_opts.refresh = saved_plan.refresh;
    // The plan is made again as it was made: limited to its targets, and to no others.
    if (!opts.targets.empty() && !SameTargets(opts.targets, saved_plan.targets)) {
      return Fail(out, base::Errorf("the plan in {} was made with {}, not with {}; apply it "
                                    "without --target, or make the plan again",
                                    opts.plan_in, TargetFlags(saved_plan.targets),
                                    TargetFlags(opts.targets)));
    }
    run_opts.targets = saved_plan.targets;
  } else if (command == Command::kPlan && !opts.plan_out.empty()) {
    // A file that cannot be opened just leaves this text empty. LoadConfig opens the same path
    // below and reports the error.
    std::ifstream in(opts.config_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    plan_file.configuration = text.str();
  }
  // A saved plan brings its configuration as text, so edits made to the file since then have no
  // effect on apply FILE.
  auto [config, cerr] = plan_file.from ? ParseConfig(saved_plan.configuration)
                                       : LoadConfig(opts.config_path);
  if (cerr) return Fail(out, cerr);
  AddSecrets(config, run_opts, out);
  // Named variables rather than structured bindings: the lambdas below capture them.
  auto opened = OpenStore(run_opts, config.backend_postgres);
  if (opened.err) return Fail(out, opened.err);
  std::unique_ptr<StateStore> store = std::move(opened.value);
  const bool writes = command != Command::kPlan;
  if (writes) {
    // The lock comes before the load. Otherwise two runs could start from the same state, and the
    // later save would overwrite the earlier one.
    if (auto err = store->Lock()) return Fail(out, err);
  }
  // What a run that was killed recorded comes first. A plan only reads: it folds in memory.
  StateFile state;
  auto [folded, ferr] = store->Load(state, writes);
  if (ferr) return Fail(out, ferr);
  // Both values must match: a plan saved at serial 7 is refused once the state is at 8, and an
  // equal serial under another lineage is refused too. The check runs before the plugin starts, so
  // an outdated plan ends before the engine does anything.
  if (plan_file.from && (state.lineage != saved_plan.lineage || state.serial != saved_plan.serial)) {
    return Fail(out, base::Errorf(
                         "the state changed since the plan in {} was made (lineage {}, serial {}; "
                         "now lineage {}, serial {}); make the plan again",
                         opts.plan_in, saved_plan.lineage.empty() ? "(none)" : saved_plan.lineage,
                         saved_plan.serial, state.lineage.empty() ? "(none)" : state.lineage,
                         state.serial));
  }
  if (folded > 0) {
    out.PrintWarning(fmt::format("took {} changes from the journal of a run that did not end ({})",
                                 folded, store->Describe()));
  }
  if (writes) {
    if (auto err = store->BeginJournal(state)) return Fail(out, err);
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
  auto started = PluginSession::Start(popts);
  if (started.err) return Fail(out, started.err);
  std::unique_ptr<PluginSession> session = std::move(started.value);

  // Declared after session so that it is destroyed first: the engine uses the session's provider,
  // and its liveness check refers to the session.
  Engine engine(session->provider(), out);
  engine.SetParallelism(opts.parallelism);
  engine.SetLivenessCheck([&session] { return session->Died(); });
  if (StdinIsTerminal()) engine.SetInput(std::make_shared<TerminalInput>(out, STDIN_FILENO));
  const pid_t pid = session->pid();
  std::atomic<bool> recorded{false};
  RecordFunc record = [&store, &recorded](const StateFile& s, const std::string& address) {
    // Set before the store is called, so that a failed Record still leads to a save of the whole
    // state at the end. It is atomic so that the callback may run on more than one thread.
    recorded = true;
    return store->Record(s, address);
  };
  int status;
  {
    // The callbacks escalate from Interrupt to Stop to killing the plugin process. The surrounding
    // block destroys the scope before session->Stop(), which limits it to the time Run is working.
    InterruptScope scope([&engine] { engine.Interrupt(); }, [&engine] { engine.Stop(); },
                         [pid] { ::kill(pid, SIGKILL); });
    if (InterruptRequested()) engine.Interrupt();  // the signal came before the scope
    if (InterruptLevel() >= 2) engine.Stop();
    status = Run(command, run_opts, engine, config, state, record, plan_file, out);
  }
  session->Stop();
  bool saved = true;
  if (writes) {
    // The status plays no part here, so a failed or interrupted run keeps what it recorded. With
    // nothing recorded there is no new state to lose, and trouble in ending the journal is only a
    // warning.
    if (recorded) {
      saved = SaveAtEnd(*store, run_opts.config_path, state, out) == 0;
    } else if (auto err = store->EndJournal()) {
      out.PrintWarning(err.Text());
    }
  }
  if (!saved) status = 1;
  if (engine.interrupted() && saved && writes) {
    out.PrintError(fmt::format("interrupted: the {} holds what was done", store->Describe()));
  }
  // 130 is the shell's convention for a program ended by SIGINT, 128 + 2. It replaces whatever Run
  // returned, while a single interrupt leaves that status as it is.
  return InterruptLevel() >= 2 ? 130 : status;
}

}  // namespace driver
