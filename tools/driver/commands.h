#pragma once
// The driver's commands, each one run of the plugin over a configuration and a state file:
//
//   plan     validate, configure, and show the changes the configuration asks for
//   apply    plan, then carry the changes out, saving the state as they finish
//   refresh  read every stored resource again; drop the ones that are gone
//   destroy  destroy every stored resource, dependents first
//   import   read an existing remote object by its id and record it at an address
//
// Results go to out.Print, errors and warnings to out.PrintError/PrintWarning; the account
// key (from the settings or the environment) never appears in either, nor in the state file.
// Commands that write the state lock it ("<state>.lock") against a second run meanwhile.
// One command at a time per state file; callable from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "tools/driver/output.h"

namespace driver {

enum class Command { kPlan, kApply, kRefresh, kDestroy, kImport };

struct CommandOptions {
  std::string config_path;
  std::string state_path;   // empty: <config stem>.state.json beside the configuration
  std::string plugin_path;  // empty: the plugin beside this program
  std::vector<std::string> plugin_env;       // extra "NAME=value" for the plugin
  std::shared_ptr<base::Writer> plugin_log;  // null: the file LE_HOST_LOG names, if any

  bool auto_approve = false;         // apply/destroy without asking
  bool refresh = true;               // false: no refresh before plan/apply/destroy
  int parallelism = 10;              // operations carried out at once
  std::vector<std::string> targets;  // addresses to limit the run to (and what they need)
  std::string plan_out;              // plan: save the plan to this file
  std::string plan_in;               // apply: carry out exactly this saved plan
  bool detailed_exitcode = false;    // plan: 0 no changes, 2 changes, 1 error
  bool json = false;                 // plan: print the plan as JSON
  std::string import_address, import_id;  // import: where to record which remote object
  // A PostgreSQL connection text (--backend, LE_HOST_BACKEND or the configuration's
  // "backend" block): the state and its lock live in that database instead of the state file.
  // A secret: never printed.
  std::string backend;
  std::string state_name;          // the state's name there; empty: the configuration's name
  std::chrono::milliseconds lock_timeout{0};  // wait this long for a held lock; 0: refuse at once
};

// prod.json -> prod.state.json, in the configuration's folder.
std::string DefaultStatePath(const std::string& config_path);

// The exit status: 0 when the command did all it should, 1 otherwise (plan with
// detailed_exitcode: 2 when there are changes; 130 after a second interrupt).
int RunCommand(Command command, const CommandOptions& opts, Output& out);

}  // namespace driver
