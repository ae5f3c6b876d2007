/*
 * Holds the behaviour of a record of planned changes to one instance: copying, comparing,
 * classifying and printing it under the record's own mutex. One thread must not take that mutex
 * twice, so members that hold it call only the unlocked helpers copyFields and requiresNew, while
 * ChangeType is built from locking accessors and holds nothing itself. The free functions at the
 * end accept a null pointer and pass other records on to the members. Entries are shared pointers,
 * so the lock guards the map and flags but not an entry already handed out.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "core/format.h"
#include "core/instance.h"

namespace core {
namespace {

// The plain copy takes over the simple fields, then NewExtra is replaced by its own deep copy. A
// null entry stays null, so its key survives in the copied record.
ResourceAttrDiffPtr DeepCopyEntry(const ResourceAttrDiffPtr& attr) {
  if (!attr) return nullptr;
  auto copy = std::make_shared<ResourceAttrDiff>(*attr);
  copy->NewExtra = attr->NewExtra.DeepCopy();
  return copy;
}

// Both maps are ordered by key and have equal size once past the first check, so walking them in
// step pairs equal keys and j cannot run past its end.
bool EqualEntries(const AttrDiffs& a, const AttrDiffs& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    // A null entry equals only another null entry; it differs even from an entry whose fields are
    // all blank.
    if (!i->second || !j->second) {
      if (i->second != j->second) return false;
      continue;
    }
    if (!(*i->second == *j->second)) return false;
  }
  return true;
}

}  // namespace

// Only the source needs locking, as no other thread can reach an object under construction. The
// new map shares its entries with the source; DeepCopy is the way to separate them.
InstanceDiff::InstanceDiff(const InstanceDiff& other) {
  std::lock_guard lock(other.mu_);
  copyFields(other);
}

InstanceDiff& InstanceDiff::operator=(const InstanceDiff& other) {
  // Must come before the lock, which would otherwise be given the same mutex twice.
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  copyFields(other);
  return *this;
}

// The caller must hold the locks. Meta and the flags are assigned, and the entries stay shared.
void InstanceDiff::copyFields(const InstanceDiff& other) {
  Attributes = other.Attributes;
  Destroy = other.Destroy;
  DestroyDeposed = other.DestroyDeposed;
  DestroyTainted = other.DestroyTainted;
  Meta = other.Meta;
}

base::Result<InstanceDiffPtr> InstanceDiff::Copy() const { return {DeepCopy(), {}}; }

InstanceDiffPtr InstanceDiff::DeepCopy() const {
  auto copy = std::make_shared<InstanceDiff>();
  std::lock_guard lock(mu_);
  for (const auto& [key, attr] : Attributes) {
    // The source is walked in key order, so the end of the new map is the right hint for each
    // insertion.
    copy->Attributes.emplace_hint(copy->Attributes.end(), key, DeepCopyEntry(attr));
  }
  copy->Destroy = Destroy;
  copy->DestroyDeposed = DestroyDeposed;
  copy->DestroyTainted = DestroyTainted;
  copy->Meta = DeepCopyMap(Meta);
  return copy;
}

// The order of the tests decides the answer. DestroyTainted alone satisfies both halves of the
// replace test, whereas a forcing entry with only DestroyDeposed fails it and falls through to
// ChangeDestroy.
DiffChangeType InstanceDiff::ChangeType() const {
  // Each accessor locks on its own; no lock is held across them.
  if (Empty()) return ChangeNone;
  if (RequiresNew() && (GetDestroy() || GetDestroyTainted())) return ChangeReplace;
  if (GetDestroy() || GetDestroyDeposed()) return ChangeDestroy;
  if (RequiresNew()) return ChangeCreate;
  return ChangeUpdate;
}

// A null entry still counts as content, and Meta is not consulted.
bool InstanceDiff::Empty() const {
  std::lock_guard lock(mu_);
  return !Destroy && !DestroyTainted && !DestroyDeposed && Attributes.empty();
}

bool InstanceDiff::Equal(const InstanceDiffPtr& other) const { return other && Equal(*other); }

bool InstanceDiff::Equal(const InstanceDiff& other) const {
  if (this == &other) return true;
  std::scoped_lock lock(mu_, other.mu_);
  return Destroy == other.Destroy && DestroyDeposed == other.DestroyDeposed &&
         DestroyTainted == other.DestroyTainted && Meta == other.Meta &&
         EqualEntries(Attributes, other.Attributes);
}

std::string InstanceDiff::GoString() const {
  std::lock_guard lock(mu_);
  std::string attrs = "map[string]*core.ResourceAttrDiff{";
  bool first = true;
  for (const auto& [key, attr] : Attributes) {
    if (!first) attrs += ", ";
    first = false;
    attrs += base::Quote(key);
    attrs += ":";
    attrs += core::GoString(attr);
  }
  attrs += "}";
  return fmt::format(
      "*core.InstanceDiff{{Attributes:{}, Destroy:{}, DestroyDeposed:{}, DestroyTainted:{}}}",
      attrs, base::BoolText(Destroy), base::BoolText(DestroyDeposed),
      base::BoolText(DestroyTainted));
}

// The caller must hold mu_. Taint is enough by itself, even with no entries.
bool InstanceDiff::requiresNew() const {
  if (DestroyTainted) return true;
  for (const auto& [key, attr] : Attributes) {
    if (attr && attr->RequiresNew) return true;
  }
  return false;
}

bool InstanceDiff::RequiresNew() const {
  std::lock_guard lock(mu_);
  return requiresNew();
}

bool InstanceDiff::GetDestroy() const {
  std::lock_guard lock(mu_);
  return Destroy;
}

void InstanceDiff::SetDestroy(bool b) {
  std::lock_guard lock(mu_);
  Destroy = b;
}

bool InstanceDiff::GetDestroyDeposed() const {
  std::lock_guard lock(mu_);
  return DestroyDeposed;
}

void InstanceDiff::SetDestroyDeposed(bool b) {
  std::lock_guard lock(mu_);
  DestroyDeposed = b;
}

bool InstanceDiff::GetDestroyTainted() const {
  std::lock_guard lock(mu_);
  return DestroyTainted;
}

void InstanceDiff::SetTainted(bool b) {
  std::lock_guard lock(mu_);
  DestroyTainted = b;
}

void InstanceDiff::SetAttribute(const std::string& key, ResourceAttrDiffPtr attr) {
  std::lock_guard lock(mu_);
  Attributes[key] = std::move(attr);
}

void InstanceDiff::DelAttribute(const std::string& key) {
  std::lock_guard lock(mu_);
  Attributes.erase(key);
}

// The flag tells a missing key from a key stored with a null entry, since both give a null
// pointer.
std::pair<ResourceAttrDiffPtr, bool> InstanceDiff::GetAttribute(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = Attributes.find(std::string(key));
  if (it == Attributes.end()) return {nullptr, false};
  return {it->second, true};
}

size_t InstanceDiff::GetAttributesLen() const {
  std::lock_guard lock(mu_);
  return Attributes.size();
}

// The caller can walk the returned map without the lock, but changing an entry through it also
// changes this record.
AttrDiffs InstanceDiff::CopyAttributes() const {
  std::lock_guard lock(mu_);
  return Attributes;
}

// RequiresNew, Sensitive, NewExtra and Type play no part: an entry with equal values stays empty
// even if it forces replacement.
bool ResourceAttrDiff::Empty() const { return Old == New && !NewComputed && !NewRemoved; }

std::string ResourceAttrDiff::GoString() const {
  return fmt::format(
      "*core.ResourceAttrDiff{{Old:{}, New:{}, NewComputed:{}, NewRemoved:{}, NewExtra:{}, "
      "RequiresNew:{}, Sensitive:{}, Type:{}}}",
      base::Quote(Old), base::Quote(New), base::BoolText(NewComputed),
      base::BoolText(NewRemoved), core::GoString(NewExtra), base::BoolText(RequiresNew),
      base::BoolText(Sensitive), static_cast<int>(Type));
}

base::Result<InstanceDiffPtr> Copy(const InstanceDiffPtr& diff) {
  if (!diff) return {nullptr, {}};
  return diff->Copy();
}

InstanceDiffPtr DeepCopy(const InstanceDiffPtr& diff) { return diff ? diff->DeepCopy() : nullptr; }

bool Empty(const InstanceDiffPtr& diff) { return !diff || diff->Empty(); }

bool Equal(const InstanceDiffPtr& a, const InstanceDiffPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

bool RequiresNew(const InstanceDiffPtr& diff) { return diff && diff->RequiresNew(); }

DiffChangeType ChangeType(const InstanceDiffPtr& diff) {
  return diff ? diff->ChangeType() : ChangeNone;
}

std::string GoString(const InstanceDiffPtr& diff) { return diff ? diff->GoString() : "nil"; }

std::string GoString(const ResourceAttrDiffPtr& attr) { return attr ? attr->GoString() : "nil"; }

}  // namespace core
