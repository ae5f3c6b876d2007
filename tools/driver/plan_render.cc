/*
 * Turns a list of planned changes into the text a user reads, or into one JSON document with the
 * same summary counts. Both renderers drop no-op changes, decide what to hide through Hidden and
 * count through CountPlan, so a rule changed in those helpers applies to both forms. Attribute
 * filtering is separate: the text form does it in AttributeLines and the JSON form in its own
 * loop, and the two differ for some actions.
 */
#include "tools/driver/plan_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace driver {
namespace {

constexpr char kKnownAfterApply[] = "(known after apply)";

struct Symbol {
  Action action;
  const char* mark;    // right-aligned in four columns
  const char* legend;
};

// The legend is printed in this order, limited to the actions a plan uses. kNoop has no entry
// because such changes are never shown.
constexpr Symbol kSymbols[] = {
    {Action::kCreate, "  + ", "create"},
    {Action::kUpdate, "  ~ ", "update in place"},
    {Action::kReplace, "-/+ ", "replace (destroy, then create)"},
    {Action::kDestroy, "  - ", "destroy"},
    {Action::kRead, " <= ", "read (data source read during apply)"},
};

// Indexed by the numeric value of Action, so the order must follow the enum; a value inserted
// there needs its name at the same position here.
constexpr const char* kActionNames[] = {"no-op", "create", "update", "replace", "delete", "read"};

struct Secret {
  std::string_view type, key;
};
constexpr Secret kSecrets[] = {{"logentries_log", "token"}, {"provider", "account_key"}};

// An action without an entry falls back to the create symbol. RenderPlan filters out kNoop before
// calling this.
const Symbol& SymbolOf(Action a) {
  for (const Symbol& s : kSymbols) {
    if (s.action == a) return s;
  }
  return kSymbols[0];
}

// Either source is enough to hide a value: the diff's own flag or the fixed list of secrets, which
// also covers a diff that lacks the flag.
bool Hidden(const PlannedChange& c, std::string_view key, const core::ResourceAttrDiff& d) {
  return d.Sensitive || IsSensitive(TypeOf(c.address), key);
}

// Secrets stay hidden, but a value still to be computed says so.
std::string NewText(const core::ResourceAttrDiff& d, bool hidden) {
  if (hidden && !d.NewComputed) return kSensitive;
  // Computed is tested before removed, so an attribute with both flags reads as known after apply.
  if (d.NewComputed) return kKnownAfterApply;
  if (d.NewRemoved) return "(removed)";
  return base::Quote(d.New);
}

bool Changes(const core::ResourceAttrDiff& d) {
  // A computed value counts as a change even when Old and New are equal, since New is not the
  // final value yet.
  return d.Old != d.New || d.NewComputed || d.NewRemoved;
}

// One attribute line's key and value text.
using Line = std::pair<std::string, std::string>;

std::vector<Line> AttributeLines(const PlannedChange& c) {
  std::vector<Line> lines;
  // Create and replace both give the object a new ID, so the id line is built here and the diff's
  // own "id" is skipped below.
  const bool fresh = c.action == Action::kCreate || c.action == Action::kReplace;
  if (fresh) {
    lines.emplace_back("id", c.action == Action::kReplace
                                 ? base::Quote(c.id) + " -> " + kKnownAfterApply
                                 : std::string(kKnownAfterApply));
  }
  if (c.action == Action::kDestroy) lines.emplace_back("id", base::Quote(c.id));
  if (!c.diff) return lines;
  for (const auto& [key, attr] : c.diff->CopyAttributes()) {
    if (!attr || (key == "id" && fresh)) continue;
    const core::ResourceAttrDiff& d = *attr;
    const bool hidden = Hidden(c, key, d);
    std::string text;
    if (c.action == Action::kCreate) {
      text = NewText(d, hidden);
    } else if (!Changes(d)) {
      if (c.action != Action::kReplace) continue;  // an update lists only what changes
      text = NewText(d, hidden);
    } else {
      // An update from 1M to 2M reads "1M" -> "2M" with both values quoted. For a hidden attribute
      // that will be computed, the old side is masked and the new side still says it is known
      // after apply.
      text = (hidden ? std::string(kSensitive) : base::Quote(d.Old)) + " -> " + NewText(d, hidden);
    }
    if (c.action == Action::kReplace && d.RequiresNew && Changes(d)) text += " # forces replacement";
    lines.emplace_back(key, std::move(text));
  }
  return lines;
}

}  // namespace

bool IsSensitive(std::string_view type, std::string_view key) {
  return std::any_of(std::begin(kSecrets), std::end(kSecrets),
                     [&](const Secret& s) { return s.type == type && s.key == key; });
}

// For example, "data.logentries_log.web" and "logentries_log.web" both give logentries_log.
// Without a dot, find returns npos and the whole address is the type. The result points into
// `address`, whose text must outlive it.
std::string_view TypeOf(std::string_view address) {
  if (address.substr(0, 5) == "data.") address.remove_prefix(5);
  return address.substr(0, address.find('.'));
}

Counts CountPlan(const std::vector<PlannedChange>& changes) {
  Counts n;
  for (const PlannedChange& c : changes) {
    switch (c.action) {
      case Action::kCreate: ++n.added; break;
      case Action::kUpdate: ++n.changed; break;
      // A replacement is one deletion and one creation, so it raises two counts and none of the
      // updates.
      case Action::kReplace: ++n.added, ++n.destroyed; break;
      case Action::kDestroy: ++n.destroyed; break;
      case Action::kNoop:
      case Action::kRead: break;
    }
  }
  return n;
}

std::string PlanSummary(const Counts& c) {
  return fmt::format("Changes planned: {} to create, {} to update, {} to delete.", c.added, c.changed,
                     c.destroyed);
}

std::string ApplySummary(const Counts& c) {
  return fmt::format("Applied: {} created, {} updated, {} deleted.", c.added,
                     c.changed, c.destroyed);
}

std::string RenderPlan(const std::vector<PlannedChange>& changes) {
  std::vector<const PlannedChange*> shown;
  for (const PlannedChange& c : changes) {
    if (c.action != Action::kNoop) shown.push_back(&c);
  }
  if (shown.empty()) return std::string(kNoChanges) + "\n";

  std::string out = "Symbols:\n";
  for (const Symbol& s : kSymbols) {
    const bool used = std::any_of(shown.begin(), shown.end(),
                                  [&](const PlannedChange* c) { return c->action == s.action; });
    if (used) out += fmt::format("{}{}\n", s.mark, s.legend);
  }
  out += "\nPlanned changes:\n";
  for (const PlannedChange* c : shown) {
    out += fmt::format("\n{}{}\n", SymbolOf(c->action).mark, c->address);
    const std::vector<Line> lines = AttributeLines(*c);
    size_t width = 0;
    // The extra 1 is for the colon, which is padded together with the key so that the values line
    // up within one change.
    for (const Line& l : lines) width = std::max(width, l.first.size() + 1);
    for (const auto& [key, text] : lines) {
      out += fmt::format("      {:<{}} {}\n", key + ":", width, text);
    }
  }
  out += "\n" + PlanSummary(CountPlan(changes)) + "\n";
  return out;
}

}  // namespace driver

namespace driver {

// Unlike the text form, only updates leave out unchanged attributes here; a destroy or read lists
// every attribute in its diff. "id" is not among the attributes but appears on the change itself,
// except for a create or an empty ID.
std::string RenderPlanJson(const std::vector<PlannedChange>& changes) {
  using Json = nlohmann::json;
  Json list = Json::array();
  for (const PlannedChange& c : changes) {
    if (c.action == Action::kNoop) continue;
    Json change = {{"address", c.address}, {"action", kActionNames[static_cast<int>(c.action)]}};
    if (c.action != Action::kCreate && !c.id.empty()) change["id"] = c.id;
    Json attributes = Json::object();
    if (c.diff) {
      for (const auto& [key, attr] : c.diff->CopyAttributes()) {
        if (!attr || key == "id") continue;
        const core::ResourceAttrDiff& d = *attr;
        if (c.action == Action::kUpdate && !Changes(d)) continue;
        Json a = Json::object();
        if (Hidden(c, key, d)) {
          // A hidden attribute has neither "before" nor "after", though the flags below are still
          // added, so a reader can tell that it changes without seeing its value.
          a["sensitive"] = true;
        } else {
          a["before"] = c.action == Action::kCreate ? Json() : Json(d.Old);
          // A default Json is null. "after_unknown" and "removed" tell the two null cases apart.
          a["after"] = d.NewComputed || d.NewRemoved ? Json() : Json(d.New);
        }
        if (d.NewComputed) a["after_unknown"] = true;
        if (d.NewRemoved) a["removed"] = true;
        if (c.action == Action::kReplace && d.RequiresNew && Changes(d)) {
          a["forces_replacement"] = true;
        }
        attributes[key] = std::move(a);
      }
    }
    change["attributes"] = std::move(attributes);
    list.push_back(std::move(change));
  }
  const Counts n = CountPlan(changes);
  const Json doc = {{"changes", std::move(list)},
                    {"summary", {{"create", n.added}, {"update", n.changed}, {"delete", n.destroyed}}}};
  return doc.dump() + "\n";
}

}  // namespace driver
