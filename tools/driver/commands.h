#pragma once
// The driver's commands, each one run of the plugin over a configuration and a state file:
//
//   plan     validate, configure, and show the changes the configuration asks for
//   apply    plan, then carry the changes out, saving the state as they finish
//   refresh  read every stored resource again; drop the ones that are gone
//   destroy  destroy every stored resource, dependents first
//
// Results go to out.Print, errors and warnings to out.PrintError/PrintWarning; the account
// key (from the settings or the environment) never appears in either, nor in the state file.
// Commands that write the state lock it ("<state>.lock") against a second run meanwhile.
// One command at a time per state file; callable from any thread.

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "tools/driver/output.h"

namespace driver {

enum class Command { kPlan, kApply, kRefresh, kDestroy };

struct CommandOptions {
  std::string config_path;
  std::string state_path;   // empty: le-host.state.json beside the configuration
  std::string plugin_path;  // empty: the plugin beside this program
  std::vector<std::string> plugin_env;       // extra "NAME=value" for the plugin
  std::shared_ptr<base::Writer> plugin_log;  // null: the file LE_HOST_LOG names, if any
};

std::string DefaultStatePath(const std::string& config_path);

// The exit status: 0 when the command did all it should, 1 otherwise.
int RunCommand(Command command, const CommandOptions& opts, Output& out);

}  // namespace driver
