/*
 * Turns a configuration and its stored state into printable text for two commands. Each command
 * loads what configuration it needs, passes it to ReadStoredState so that the right store is
 * opened, and hands the filled StateFile to a render function that only builds a string. An error
 * at either step goes through Fail and becomes the exit status, so nothing is rendered from a
 * state that failed to load.
 */
#include "tools/driver/inspect.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "tools/driver/plan_render.h"
#include "tools/driver/references.h"
#include "tools/driver/state_store.h"

namespace driver {
namespace {

using Json = nlohmann::json;

int Fail(Output& out, const base::Error& err) {
  out.PrintError(err.Text());
  return 1;
}

// Addresses contain dots, which a bare DOT identifier may not, so names go out quoted. Quoting
// also turns a newline in a label into \n, which DOT draws as a line break.
std::string DotId(std::string_view text) { return base::Quote(text); }

}  // namespace

std::string StatePathOf(const CommandOptions& opts) {
  return opts.state_path.empty() ? DefaultStatePath(opts.config_path) : opts.state_path;
}

std::string RenderState(const StateFile& state) {
  if (state.instances.empty()) return "The state is empty.\n";
  std::string text;
  for (const auto& [address, inst] : state.instances) {
    text += fmt::format("{}{}:\n", address, inst.state->Tainted ? " (tainted)" : "");
    // Starts from the ID the instance itself holds, so an id line appears even when the attributes
    // have none. The loop skips their own id so that it cannot replace this one.
    std::map<std::string, std::string> lines = {{"id", base::Quote(inst.state->ID)}};
    for (const auto& [key, value] : inst.state->Attributes) {
      if (key == "id") continue;
      lines[key] = IsSensitive(inst.type, key) ? std::string(kSensitive) : base::Quote(value);
    }
    // The longest key sets the column: with id, name and logset_id the width is 9, so id gets
    // seven spaces of padding.
    size_t width = 0;
    for (const auto& [key, unused] : lines) width = std::max(width, key.size());
    for (const auto& [key, value] : lines) text += fmt::format("  {:<{}} = {}\n", key, width, value);
    text += "\n";
  }
  text += fmt::format("{} instance{} stored.\n", state.instances.size(),
                      state.instances.size() == 1 ? "" : "s");
  return text;
}

std::string RenderStateJson(const StateFile& state) {
  Json list = Json::array();
  for (const auto& [address, inst] : state.instances) {
    Json attributes = Json::object();
    Json hidden = Json::array();
    for (const auto& [key, value] : inst.state->Attributes) {
      // A sensitive attribute gives only its key, in a list of its own, so a reader can tell a
      // hidden value from a missing one.
      if (IsSensitive(inst.type, key)) {
        hidden.push_back(key);
      } else {
        attributes[key] = value;
      }
    }
    list.push_back({{"address", address},
                    {"mode", inst.mode == Mode::kData ? "data" : "managed"},
                    {"type", inst.type},
                    {"name", inst.name},
                    {"id", inst.state->ID},
                    {"tainted", inst.state->Tainted},
                    {"depends_on", inst.depends_on},
                    {"attributes", std::move(attributes)},
                    {"sensitive_attributes", std::move(hidden)}});
  }
  const Json doc = {
      {"lineage", state.lineage}, {"serial", state.serial}, {"instances", std::move(list)}};
  return doc.dump() + "\n";
}

std::string RenderGraph(const Config& config, const StateFile& state) {
  // The sets merge repeated references to one target into a single edge, and sorted containers
  // keep the output order stable.
  std::map<std::string, std::set<std::string>> edges;
  std::set<std::string> in_config, stored_only, outputs;
  for (const Block& b : config.blocks) {
    in_config.insert(b.Address());
    auto [refs, err] = ReferencesOf(b.attributes);
    for (const Reference& r : refs) edges[b.Address()].insert(r.address);
  }
  for (const auto& [address, inst] : state.instances) {
    // For an address in both, the configuration's references count and the stored depends_on is
    // ignored, so an edge the configuration has dropped is not drawn.
    if (in_config.count(address)) continue;
    stored_only.insert(address);
    edges[address].insert(inst.depends_on.begin(), inst.depends_on.end());
  }
  for (const OutputBlock& o : config.outputs) {
    const std::string node = "output." + o.name;
    outputs.insert(node);
    // The single value is wrapped in a map because ReferencesOf takes attributes, as it does for a
    // block.
    auto [refs, err] = ReferencesOf(core::Map{{"value", o.value}});
    for (const Reference& r : refs) edges[node].insert(r.address);
  }

  std::string text = "digraph le_host {\n  rankdir = \"RL\";\n  node [shape = \"box\"];\n";
  for (const std::string& a : in_config) text += fmt::format("  {};\n", DotId(a));
  for (const std::string& a : stored_only) {
    text += fmt::format("  {} [style = \"dashed\", label = {}];\n", DotId(a),
                        DotId(a + "\n(only in the state)"));
  }
  for (const std::string& a : outputs) text += fmt::format("  {} [shape = \"note\"];\n", DotId(a));
  for (const auto& [from, tos] : edges) {
    for (const std::string& to : tos) text += fmt::format("  {} -> {};\n", DotId(from), DotId(to));
  }
  return text + "}\n";
}

base::Error ReadStoredState(const CommandOptions& opts, const Config& config, StateFile& state) {
  auto [store, err] = OpenStore(opts, config.backend_postgres);
  if (err) return err;
  return store->Load(state, /*writes=*/false).err;
}

int RunShowCommand(const CommandOptions& opts, Output& out) {
  // The configuration is needed only for the backend it may name.
  Config config;
  // A missing file leaves a default Config and the state can still be shown, but a file that
  // exists and does not load ends the command.
  if (std::filesystem::exists(opts.config_path)) {
    auto [c, cerr] = LoadConfig(opts.config_path);
    if (cerr) return Fail(out, cerr);
    config = std::move(c);
  }
  StateFile state;
  if (auto err = ReadStoredState(opts, config, state)) return Fail(out, err);
  out.Print(opts.json ? RenderStateJson(state) : RenderState(state));
  return 0;
}

int RunGraphCommand(const CommandOptions& opts, Output& out) {
  auto [config, cerr] = LoadConfig(opts.config_path);
  if (cerr) return Fail(out, cerr);
  StateFile state;
  if (auto err = ReadStoredState(opts, config, state)) return Fail(out, err);
  out.Print(RenderGraph(config, state));
  return 0;
}

}  // namespace driver
