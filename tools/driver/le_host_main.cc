// le-host: plans, applies, refreshes and destroys Logentries log sets and logs described in
// a JSON configuration, through the provider plugin.
//
//   le-host plan     [--config FILE] [--state FILE] [--plugin PATH] [--refresh=BOOL]
//                    [--parallelism N] [--target ADDRESS]... [--out FILE]
//                    [--detailed-exitcode] [--json]
//   le-host apply    [FILE] [--auto-approve] [--refresh=BOOL] [--parallelism N] [--target ...]
//   le-host destroy  [--auto-approve] [--refresh=BOOL] [--parallelism N] [--target ...]
//   le-host refresh  [--parallelism N] [--target ...]
//   le-host import   ADDRESS ID
//   le-host validate [--config FILE] [--plugin PATH]
//   le-host show     [--json]
//   le-host graph
//   le-host output   [NAME] [--json] [--raw]
//   le-host state    push|pull [FILE]
//   le-host demo     [--plugin PATH]
//   le-host --version
//
// Commands that use the state also take --backend CONNINFO (or LE_HOST_BACKEND), --state-name
// NAME and --lock-timeout DURATION, to keep the state in PostgreSQL instead of the file.
//
// Every command that uses a state names it (the file, or the state in the database) on
// standard error first. Exit status: 0
// when the command did what it should, 1 otherwise (usage errors included, with the usage);
// plan --detailed-exitcode: 2 when there are changes; 130 after a second interrupt.
//
// The plugin's log goes to the file LE_HOST_LOG names (appended), or nowhere.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/duration.h"
#include "base/io.h"
#include "tools/driver/commands.h"
#include "tools/driver/demo.h"
#include "tools/driver/inspect.h"
#include "tools/driver/interrupts.h"
#include "tools/driver/output.h"
#include "tools/driver/outputs.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/state_store.h"
#include "tools/driver/validate.h"

namespace {

constexpr char kVersion[] = "le-host 0.2.0";

enum class Extra { kNone, kValidate, kShow, kGraph, kOutput, kStatePush, kStatePull, kDemo };

// Which flags a subcommand takes.
enum Flags : unsigned {
  kConfig = 1 << 0,
  kState = 1 << 1,
  kPlugin = 1 << 2,
  kRun = 1 << 3,      // --parallelism, --target
  kApprove = 1 << 4,  // --auto-approve
  kJson = 1 << 5,
  kRefresh = 1 << 6,  // --refresh
  kBackend = 1 << 7,  // --backend, --state-name, --lock-timeout
};

struct Sub {
  const char* name;
  const char* help;
  driver::Command command;
  Extra extra;
  unsigned flags;
};

constexpr unsigned kStore = kState | kBackend;
constexpr unsigned kFiles = kConfig | kStore | kPlugin;

const Sub kSubs[] = {
    {"plan", "Show the changes the configuration asks for (writes nothing)", driver::Command::kPlan,
     Extra::kNone, kFiles | kRun | kRefresh | kJson},
    {"apply", "Plan, ask, then make the changes and save the state (or carry out a saved plan)",
     driver::Command::kApply, Extra::kNone, kFiles | kRun | kRefresh | kApprove},
    {"refresh", "Read every stored resource again; drop the ones that are gone",
     driver::Command::kRefresh, Extra::kNone, kFiles | kRun},
    {"destroy", "Destroy every resource in the state, after asking", driver::Command::kDestroy,
     Extra::kNone, kFiles | kRun | kRefresh | kApprove},
    {"import", "Record an existing log set or log (by its key) at an address of the configuration",
     driver::Command::kImport, Extra::kNone, kFiles},
    {"validate", "Check the configuration with the provider (needs no account key)",
     driver::Command::kPlan, Extra::kValidate, kConfig | kPlugin},
    {"show", "Print the stored state", driver::Command::kPlan, Extra::kShow, kConfig | kStore | kJson},
    {"graph", "Print the dependency graph of the configuration and the state (DOT)",
     driver::Command::kPlan, Extra::kGraph, kConfig | kStore},
    {"output", "Print the configuration's outputs, or one output's value", driver::Command::kPlan,
     Extra::kOutput, kConfig | kStore | kJson},
    {"demo", "Run plan, apply, update, replace and destroy against a local API emulator",
     driver::Command::kPlan, Extra::kDemo, kPlugin},
};

// Connection texts given on the command line or in LE_HOST_BACKEND: secrets that a usage
// error quoting the arguments must not repeat. Set once in main before parsing.
std::vector<std::string>& CommandLineSecrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

void CollectCommandLineSecrets(int argc, char** argv) {
  std::vector<std::string>& secrets = CommandLineSecrets();
  constexpr std::string_view kFlag = "--backend";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kFlag && i + 1 < argc) secrets.emplace_back(argv[i + 1]);
    if (arg.substr(0, kFlag.size() + 1) == "--backend=") {
      secrets.emplace_back(arg.substr(kFlag.size() + 1));
    }
  }
  if (const char* env = std::getenv("LE_HOST_BACKEND"); env && *env) secrets.emplace_back(env);
}

// The usage of the subcommand being parsed when the error came, else the program's.
std::string UsageError(const CLI::App* app, const CLI::Error& e) {
  const CLI::App* shown = app;
  while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().back();
  std::string text = std::string("Error: ") + e.what() + "\n\n" + shown->help();
  for (const std::string& secret : CommandLineSecrets()) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "(sensitive)");
    }
  }
  return text;
}

// Which state the command uses: the file, or a state in the backend that the options, the
// environment or the configuration name (the connection text itself is a secret).
std::string StateLine(const driver::CommandOptions& opts) {
  auto [config, err] = driver::LoadConfig(opts.config_path);  // the command reports its errors
  if (!driver::BackendOf(opts, err ? "" : config.backend_postgres).empty()) {
    return "State: " + driver::StateNameOf(opts) + " in PostgreSQL\n";
  }
  return "State file: " + driver::StatePathOf(opts) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Plans and applies Logentries log sets and logs through the provider plugin",
               "le-host"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);
  app.failure_message(UsageError);
  driver::CommandOptions opts;
  opts.config_path = "le-host.json";
  std::string output_name;
  bool raw = false;
  std::string lock_timeout, state_file;

  auto add_flags = [&](CLI::App* sub, unsigned flags) {
    if (flags & kConfig) {
      sub->add_option("--config", opts.config_path, "The configuration (JSON)")->capture_default_str();
    }
    if (flags & kState) {
      sub->add_option("--state", opts.state_path,
                      "The state file (default: the configuration's name with .state.json, "
                      "beside it: prod.json -> prod.state.json)");
    }
    if (flags & kBackend) {
      sub->add_option("--backend", opts.backend,
                      "Keep the state in this PostgreSQL database (a connection text; default: "
                      "LE_HOST_BACKEND, or the configuration's backend block)");
      sub->add_option("--state-name", opts.state_name,
                      "The state's name in the database (default: the configuration's name)");
      sub->add_option("--lock-timeout", lock_timeout,
                      "Wait this long for a state another run holds (\"30s\", \"2m\"; default: "
                      "refuse at once)");
    }
    if (flags & kPlugin) {
      sub->add_option("--plugin", opts.plugin_path,
                      "The plugin binary (default: logentries-plugin beside le-host)");
    }
    if (flags & kRefresh) {
      sub->add_option("--refresh", opts.refresh,
                      "Read the stored resources from the account first (--refresh=false skips it)")
          ->capture_default_str();
    }
    if (flags & kRun) {
      sub->add_option("--parallelism", opts.parallelism, "Operations carried out at once")
          ->capture_default_str()
          ->check(CLI::Range(1, 1000));
      sub->add_option("--target", opts.targets,
                      "Limit the work to this resource and what it depends on (repeatable)");
    }
    if (flags & kApprove) {
      sub->add_flag("--auto-approve", opts.auto_approve, "Go ahead without asking");
    }
    if (flags & kJson) {
      sub->add_flag("--json", opts.json, "Machine-readable output (JSON)");
    }
  };
  std::vector<std::pair<CLI::App*, const Sub*>> subs;
  for (const Sub& s : kSubs) {
    CLI::App* sub = app.add_subcommand(s.name, s.help);
    add_flags(sub, s.flags);
    subs.emplace_back(sub, &s);
  }
  // le-host state push|pull [FILE]: between the state file and the backend.
  CLI::App* state = app.add_subcommand("state", "Move the state between a file and the backend");
  state->require_subcommand(1);
  const Sub state_subs[] = {
      {"push", "Copy a state file into the backend", driver::Command::kPlan, Extra::kStatePush,
       kConfig | kBackend},
      {"pull", "Write the backend's state to a file", driver::Command::kPlan, Extra::kStatePull,
       kConfig | kBackend},
  };
  for (const Sub& s : state_subs) {
    CLI::App* sub = state->add_subcommand(s.name, s.help);
    add_flags(sub, s.flags);
    sub->add_option("FILE", state_file, "The state file (default: the configuration's)");
    subs.emplace_back(sub, &s);
  }
  CLI::App* plan = subs[0].first;
  plan->add_option("--out", opts.plan_out, "Save the plan to this file, for apply FILE");
  plan->add_flag("--detailed-exitcode", opts.detailed_exitcode,
                 "Exit 0 when there are no changes, 2 when there are, 1 on error");
  subs[1].first->add_option("FILE", opts.plan_in, "A plan saved by plan --out: carry out exactly it");
  CLI::App* import = subs[4].first;
  import->add_option("ADDRESS", opts.import_address, "TYPE.NAME of a resource in the configuration")
      ->required();
  import->add_option("ID", opts.import_id, "The key of the existing log set or log")->required();
  CLI::App* output = subs[8].first;
  output->add_option("NAME", output_name, "The output to print (its value, secrets included)");
  output->add_flag("--raw", raw, "Print a text value as it is, without quotes or a line feed");

  try {
    CollectCommandLineSecrets(argc, argv);
    app.parse(argc, argv);
    if (!lock_timeout.empty()) {
      auto [d, derr] = base::ParseDuration(lock_timeout);
      if (derr || d.count() < 0) {
        throw CLI::ValidationError("--lock-timeout", "not a duration: " + lock_timeout);
      }
      opts.lock_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    }
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);  // help and version go to standard output, errors to stderr
    return status == 0 ? 0 : 1;
  }

  // A closed output pipe shows as a write error, not a killed program.
  signal(SIGPIPE, SIG_IGN);
  driver::SignalWatcher signals;
  auto out = base::NewFdWriter(STDOUT_FILENO);
  auto err = base::NewFdWriter(STDERR_FILENO);
  auto [log, log_err] = driver::LogFromEnvironment();
  if (log_err) {
    err->Write("Error: " + log_err.Text() + "\n");
    return 1;
  }
  driver::RouteHostLog(log);
  opts.plugin_log = log;
  for (const auto& [sub, s] : subs) {
    if (!sub->parsed()) continue;
    if (s->extra == Extra::kDemo) {
      driver::DemoOptions d;
      d.plugin_path = opts.plugin_path;
      d.plugin_log = log;
      return driver::RunDemo(d, out, err);
    }
    driver::Output output(out, err);
    if (s->flags & kState) err->Write(StateLine(opts));
    switch (s->extra) {
      case Extra::kValidate: return driver::RunValidateCommand(opts, output);
      case Extra::kShow: return driver::RunShowCommand(opts, output);
      case Extra::kGraph: return driver::RunGraphCommand(opts, output);
      case Extra::kOutput: return driver::RunOutputCommand(opts, output_name, raw, output);
      case Extra::kStatePush: return driver::RunStateCommand(true, state_file, opts, output);
      case Extra::kStatePull: return driver::RunStateCommand(false, state_file, opts, output);
      case Extra::kNone: return driver::RunCommand(s->command, opts, output);
      case Extra::kDemo: break;
    }
  }
  return 1;
}
