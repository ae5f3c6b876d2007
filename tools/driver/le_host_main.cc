// le-host: plans, applies, refreshes and destroys Logentries log sets and logs described in
// a JSON configuration, through the provider plugin.
//
//   le-host plan    [--config FILE] [--state FILE] [--plugin PATH]
//   le-host apply   [--config FILE] [--state FILE] [--plugin PATH]
//   le-host refresh [--config FILE] [--state FILE] [--plugin PATH]
//   le-host destroy [--config FILE] [--state FILE] [--plugin PATH]
//   le-host demo    [--plugin PATH]
//
// The plugin's log goes to the file LE_HOST_LOG names (appended), or nowhere.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "base/io.h"
#include "tools/driver/commands.h"
#include "tools/driver/demo.h"
#include "tools/driver/interrupts.h"
#include "tools/driver/output.h"
#include "tools/driver/plugin_session.h"

int main(int argc, char** argv) {
  CLI::App app{"Plans and applies Logentries log sets and logs through the provider plugin"};
  app.require_subcommand(1);
  driver::CommandOptions opts;
  opts.config_path = "le-host.json";

  struct Sub {
    const char* name;
    const char* help;
    driver::Command command;
  };
  const Sub subs[] = {
      {"plan", "Show the changes the configuration asks for (writes nothing)", driver::Command::kPlan},
      {"apply", "Plan, then make the changes and save the state", driver::Command::kApply},
      {"refresh", "Read every stored resource again; drop the ones that are gone",
       driver::Command::kRefresh},
      {"destroy", "Destroy every resource in the state", driver::Command::kDestroy},
  };
  std::vector<std::pair<CLI::App*, driver::Command>> commands;
  for (const Sub& s : subs) {
    CLI::App* sub = app.add_subcommand(s.name, s.help);
    sub->add_option("--config", opts.config_path, "The configuration (JSON)")->capture_default_str();
    sub->add_option("--state", opts.state_path,
                    "The state file (default: le-host.state.json beside the configuration)");
    sub->add_option("--plugin", opts.plugin_path,
                    "The plugin binary (default: logentries-plugin beside le-host)");
    commands.emplace_back(sub, s.command);
  }
  CLI::App* demo = app.add_subcommand(
      "demo", "Run plan, apply, update, replace and destroy against a local API emulator");
  demo->add_option("--plugin", opts.plugin_path,
                   "The plugin binary (default: logentries-plugin beside le-host)");
  CLI11_PARSE(app, argc, argv);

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
  if (demo->parsed()) {
    driver::DemoOptions d;
    d.plugin_path = opts.plugin_path;
    d.plugin_log = log;
    return driver::RunDemo(d, out, err);
  }
  for (const auto& [sub, command] : commands) {
    if (sub->parsed()) {
      driver::Output output(out, err);
      return driver::RunCommand(command, opts, output);
    }
  }
  return 2;
}
