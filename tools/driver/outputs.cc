/*
 * Works out the configuration's outputs from the stored state and renders them as a listing, a
 * single value or JSON. EvaluateOutputs resolves each output on its own and keeps a failure in
 * that output's `problem`, so one that cannot be resolved does not hide the rest. The renderers
 * test `problem` before using the value. Those for all outputs withhold sensitive values, while
 * those for one named output do not consult the flag.
 */
#include "tools/driver/outputs.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "tools/driver/inspect.h"
#include "tools/driver/json_value.h"
#include "tools/driver/plan_render.h"
#include "tools/driver/references.h"

namespace driver {
namespace {

using Json = nlohmann::json;

// The returned lookup keeps a reference to `state`, which must outlive it.
RefLookup LookupInState(const StateFile& state) {
  return [&state](const Reference& ref) -> base::Result<RefValue> {
    const StoredInstance* inst = state.Find(ref.address);
    if (!inst) return {{}, base::Errorf("{} is not in the state yet (apply first)", ref.address)};
    if (ref.attribute == "id") return {{inst->state->ID, false}, {}};
    auto it = inst->state->Attributes.find(ref.attribute);
    if (it == inst->state->Attributes.end()) {
      // "id" is answered from the instance itself, so it is listed even when the attributes lack
      // it, and skipped below so it does not appear twice.
      std::string names = "id";
      for (const auto& [key, unused] : inst->state->Attributes) {
        if (key != "id") names += ", " + key;
      }
      return {{}, base::Errorf("{} has no attribute \"{}\" (it has {})", ref.address, ref.attribute,
                               names)};
    }
    return {{it->second, false}, {}};
  };
}

// Works on the unresolved value: once references are replaced by plain values, nothing tells which
// attribute they came from. The map with the single key "value" is only a wrapper, as ReferencesOf
// is given a map.
bool RefersToSecret(const core::Value& value) {
  auto [refs, err] = ReferencesOf(core::Map{{"value", value}});
  return std::any_of(refs.begin(), refs.end(), [](const Reference& r) {
    return IsSensitive(TypeOf(r.address), r.attribute);
  });
}

// A value without a JSON form yields its error in parentheses instead of failing, so a listing
// still gets a line for it.
std::string ValueText(const core::Value& v) {
  if (v.IsString()) return base::Quote(v.AsString());
  auto [json, err] = ValueToJson(v);
  return err ? "(" + err.Text() + ")" : json.dump();
}

std::string ListingText(const OutputValue& o) {
  // The problem comes first because the value was never set in that case, so a sensitive output
  // that failed shows its reason.
  if (!o.problem.empty()) return "(not known: " + o.problem + ")";
  return o.sensitive ? std::string(kSensitive) : ValueText(o.value);
}

}  // namespace

std::vector<OutputValue> EvaluateOutputs(const Config& config, const StateFile& state) {
  std::vector<OutputValue> values;
  const RefLookup lookup = LookupInState(state);
  for (const OutputBlock& o : config.outputs) {
    OutputValue v;
    v.name = o.name;
    v.description = o.description;
    v.sensitive = o.sensitive || RefersToSecret(o.value);
    // Wrapped under "value" for Resolve and taken out again by the same key below.
    auto [resolved, err] = Resolve(core::Map{{"value", o.value}}, lookup);
    if (err) {
      v.problem = err.Text();
    } else {
      v.value = std::move(resolved.config.at("value"));
    }
    values.push_back(std::move(v));
  }
  return values;
}

std::string RenderOutputs(const std::vector<OutputValue>& outputs) {
  if (outputs.empty()) return "";
  size_t width = 0;
  // The longest name sets the column, so the equals signs line up: beside "log_key" (7), "id" is
  // padded with five spaces.
  for (const OutputValue& o : outputs) width = std::max(width, o.name.size());
  std::string text = "Outputs:\n\n";
  for (const OutputValue& o : outputs) {
    text += fmt::format("{:<{}} = {}\n", o.name, width, ListingText(o));
  }
  return text;
}

base::Result<std::string> RenderOutputValue(const OutputValue& output, bool raw) {
  if (!output.problem.empty()) {
    return {{}, base::Errorf("the output \"{}\" cannot be worked out: {}", output.name, output.problem)};
  }
  if (!raw) return {ValueText(output.value) + "\n", {}};
  if (!output.value.IsString()) {
    return {{}, base::Errorf("the output \"{}\" is not a text, so it has no raw form (use --json)",
                             output.name)};
  }
  // No line feed is added, so the output is exactly the stored text.
  return {output.value.AsString(), {}};
}

base::Result<std::string> RenderOutputJson(const OutputValue& output) {
  // Borrows the error text; with a problem set, RenderOutputValue returns before it looks at
  // `raw`.
  if (!output.problem.empty()) return RenderOutputValue(output, false);
  auto [json, err] = ValueToJson(output.value);
  if (err) return {{}, err};
  return {json.dump() + "\n", {}};
}

std::string RenderOutputsJson(const std::vector<OutputValue>& outputs) {
  Json doc = Json::object();
  for (const OutputValue& o : outputs) {
    Json entry = {{"sensitive", o.sensitive}};
    if (!o.description.empty()) entry["description"] = o.description;
    // An entry holds a problem, a value or neither: a sensitive output that resolved gives just
    // {"sensitive":true} and any description. A null value can also mean that the value has no
    // JSON form.
    if (!o.problem.empty()) {
      entry["problem"] = o.problem;
    } else if (!o.sensitive) {
      auto [json, err] = ValueToJson(o.value);
      entry["value"] = err ? Json() : json;
    }
    doc[o.name] = std::move(entry);
  }
  return doc.dump() + "\n";
}

void PrintOutputs(const Config& config, const StateFile& state, Output& out) {
  const std::string text = RenderOutputs(EvaluateOutputs(config, state));
  // The separating blank line is printed only when there are outputs to follow it.
  if (!text.empty()) out.Print("\n" + text);
}

int RunOutputCommand(const CommandOptions& opts, const std::string& name, bool raw, Output& out) {
  auto fail = [&out](const std::string& why) {
    out.PrintError(why);
    return 1;
  };
  auto [config, cerr] = LoadConfig(opts.config_path);
  if (cerr) return fail(cerr.Text());
  StateFile state;
  // Needs the loaded configuration, so a configuration error is reported before the state is read.
  if (auto serr = ReadStoredState(opts, config, state)) return fail(serr.Text());
  const std::vector<OutputValue> values = EvaluateOutputs(config, state);
  if (name.empty()) {
    if (raw) return fail("--raw needs the name of one output");
    if (opts.json) {
      out.Print(RenderOutputsJson(values));
    } else {
      out.Print(values.empty() ? "No outputs: the configuration declares none.\n"
                               : RenderOutputs(values));
    }
    return 0;
  }
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const OutputValue& v) { return v.name == name; });
  if (it == values.end()) {
    std::string names;
    for (const OutputValue& v : values) names += (names.empty() ? "" : ", ") + v.name;
    // Lists the names that would have worked, as in: has no output "x" (it has a, b).
    return fail(fmt::format("the configuration has no output \"{}\" ({})", name,
                            names.empty() ? "it declares none" : "it has " + names));
  }
  // With --json, `raw` is not passed on, so --json wins when both are given.
  auto [text, err] = opts.json ? RenderOutputJson(*it) : RenderOutputValue(*it, raw);
  if (err) return fail(err.Text());
  out.Print(text);
  return 0;
}

}  // namespace driver
