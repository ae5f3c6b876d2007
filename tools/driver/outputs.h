#pragma once
// The configuration's outputs, worked out from the stored state: each value with its
// references replaced by the stored attributes they name.
//
// An output is sensitive when the configuration says so or when it refers to a secret (a
// log's token); listings show it as "(sensitive)", and only asking for it by name shows its
// value. Pure functions over plain records, callable from any thread.

#include <string>
#include <vector>

#include "base/error.h"
#include "core/value.h"
#include "tools/driver/commands.h"
#include "tools/driver/config.h"
#include "tools/driver/output.h"
#include "tools/driver/state_file.h"

namespace driver {

struct OutputValue {
  std::string name;
  std::string description;
  bool sensitive = false;
  core::Value value;      // with references replaced; null when `problem` is set
  std::string problem;    // why the value cannot be worked out (the object is not stored yet)
};

// Every output of the configuration, sorted by name.
std::vector<OutputValue> EvaluateOutputs(const Config& config, const StateFile& state);

// "Outputs:\n\n" and one "NAME = VALUE" line per output (texts quoted, lists and maps as
// JSON); empty when there are none.
std::string RenderOutputs(const std::vector<OutputValue>& outputs);

// The value alone: a text quoted, lists and maps as JSON (`raw`: a text as it is, no line
// feed; other values are an error).
base::Result<std::string> RenderOutputValue(const OutputValue& output, bool raw);

// The value alone as JSON.
base::Result<std::string> RenderOutputJson(const OutputValue& output);

// {"NAME": {"value": V, "sensitive": false, "description": "..."}, ...}: sensitive ones
// without "value", ones that cannot be worked out with "problem".
std::string RenderOutputsJson(const std::vector<OutputValue>& outputs);

// After an apply: prints the outputs of `config` over `state`, if any.
void PrintOutputs(const Config& config, const StateFile& state, Output& out);

// le-host output [NAME]: the listing, or one output's value (opts.json: as JSON; `raw`: a
// text as it is). Reads the configuration and the state file, starts no plugin. The exit
// status: 0, or 1 with the error printed.
int RunOutputCommand(const CommandOptions& opts, const std::string& name, bool raw, Output& out);

}  // namespace driver
