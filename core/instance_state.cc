/*
 * Keeps the stored state of one instance and works out the state that results from applying a
 * diff. Members lock the record they read or write, and copyFields relies on its caller for that.
 * MergeDiff never alters its source: it edits a deep copy that no other thread can see yet. The
 * free functions give a null state a meaning, namely empty, not created, or a blank starting point
 * for a merge.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "core/format.h"
#include "core/instance.h"

namespace core {
namespace {

// Applies the entries of `diff` to `attrs`: removed keys go, computed keys become the unknown
// marker, others take their new value. Absent entries change nothing.
void ApplyDiff(std::map<std::string, std::string>& attrs, const InstanceDiffPtr& diff) {
  if (!diff) return;
  // Walks a copy of the map, so the diff is not locked during the loop.
  for (const auto& [key, attr] : diff->CopyAttributes()) {
    if (!attr) continue;
    // Removal is tested first, so an entry marked both removed and computed is erased.
    if (attr->NewRemoved) {
      attrs.erase(key);
    } else if (attr->NewComputed) {
      attrs[key] = UnknownValue;
    } else {
      attrs[key] = attr->New;
    }
  }
}

}  // namespace

InstanceState::InstanceState(const InstanceState& other) {
  std::lock_guard lock(other.mu_);
  copyFields(other);
}

InstanceState& InstanceState::operator=(const InstanceState& other) {
  Set(other);
  return *this;
}

void InstanceState::Set(const InstanceState& from) {
  // Without this return the same mutex would be passed twice to the lock below.
  if (this == &from) return;
  std::scoped_lock lock(mu_, from.mu_);
  copyFields(from);
}

// The caller must hold the locks of both records, or of the source alone during construction.
void InstanceState::copyFields(const InstanceState& from) {
  ID = from.ID;
  Attributes = from.Attributes;
  Ephemeral = from.Ephemeral;
  Meta = from.Meta;
  Tainted = from.Tainted;
}

InstanceStatePtr InstanceState::DeepCopy() const {
  auto copy = std::make_shared<InstanceState>();
  std::lock_guard lock(mu_);
  copy->ID = ID;
  copy->Attributes = Attributes;
  copy->Ephemeral = Ephemeral.DeepCopy();
  copy->Meta = DeepCopyMap(Meta);
  copy->Tainted = Tainted;
  return copy;
}

// Only the ID decides: a state with attributes but no ID is still empty.
bool InstanceState::Empty() const {
  std::lock_guard lock(mu_);
  return ID.empty();
}

bool InstanceState::Equal(const InstanceStatePtr& other) const { return other && Equal(*other); }

// Ephemeral is left out, so states that differ only there are equal.
bool InstanceState::Equal(const InstanceState& other) const {
  if (this == &other) return true;
  std::scoped_lock lock(mu_, other.mu_);
  // Meta compares by kind as well as content: an integer 1 and a float 1.0 differ.
  return ID == other.ID && Attributes == other.Attributes && Meta == other.Meta &&
         Tainted == other.Tainted;
}

InstanceStatePtr InstanceState::MergeDiff(const InstanceDiffPtr& diff) const {
  // The copy already holds every attribute of this state; it is taken before (not under)
  // this record's lock, as copying takes that lock itself.
  InstanceStatePtr result = DeepCopy();
  ApplyDiff(result->Attributes, diff);
  return result;
}

std::string InstanceState::String() const {
  std::lock_guard lock(mu_);
  if (ID.empty()) return "<not created>";
  std::string out = fmt::format("ID = {}\n", ID);
  for (const auto& [key, value] : Attributes) {
    // The ID already has its own line at the top.
    if (key == "id") continue;
    out += fmt::format("{} = {}\n", key, value);
  }
  out += fmt::format("Tainted = {}\n", base::BoolText(Tainted));
  return out;
}

std::string InstanceState::GoString() const {
  std::lock_guard lock(mu_);
  return fmt::format(
      "*core.InstanceState{{ID:{}, Attributes:{}, Ephemeral:{}, Meta:{}, Tainted:{}}}",
      base::Quote(ID), core::GoString(Attributes), Ephemeral.GoString(),
      core::GoString(Value(Meta)), base::BoolText(Tainted));
}

bool Empty(const InstanceStatePtr& state) { return !state || state->Empty(); }

bool Equal(const InstanceStatePtr& a, const InstanceStatePtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

InstanceStatePtr DeepCopy(const InstanceStatePtr& state) {
  return state ? state->DeepCopy() : nullptr;
}

// A null state starts as a blank record. The merge fills only Attributes, so the ID stays empty
// and Empty() remains true for the result, even if the diff sets an "id" attribute.
InstanceStatePtr MergeDiff(const InstanceStatePtr& state, const InstanceDiffPtr& diff) {
  if (state) return state->MergeDiff(diff);
  auto result = std::make_shared<InstanceState>();
  ApplyDiff(result->Attributes, diff);
  return result;
}

std::string String(const InstanceStatePtr& state) {
  return state ? state->String() : "<not created>";
}

std::string GoString(const InstanceStatePtr& state) {
  return state ? state->GoString() : "nil";
}

}  // namespace core
