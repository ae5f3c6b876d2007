#pragma once
// Read-only views of a configuration and its stored state (the state file, or the backend
// the options or the configuration name); they start no plugin and take no lock.
//
//   show   every stored instance with its ID and attributes (secrets as "(sensitive)");
//          as JSON with opts.json
//   graph  the dependency graph of the configuration and the state in DOT: an edge from
//          each block to each block it refers to; instances only in the state (which an
//          apply would destroy) drawn dashed, with the edges they were stored with; outputs
//          as notes pointing at what they refer to
//
// The exit status: 0, or 1 with the error printed.

#include <string>

#include "tools/driver/commands.h"
#include "tools/driver/config.h"
#include "tools/driver/output.h"
#include "tools/driver/state_file.h"

namespace driver {

std::string RenderState(const StateFile& state);
std::string RenderStateJson(const StateFile& state);
std::string RenderGraph(const Config& config, const StateFile& state);

int RunShowCommand(const CommandOptions& opts, Output& out);
int RunGraphCommand(const CommandOptions& opts, Output& out);

// opts.state_path, or the default beside the configuration.
std::string StatePathOf(const CommandOptions& opts);

// The stored state, read from where the options and the configuration's backend keep it,
// with a killed run's journal folded in (in memory only: nothing is written).
base::Error ReadStoredState(const CommandOptions& opts, const Config& config, StateFile& state);

}  // namespace driver
