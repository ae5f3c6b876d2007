#pragma once
// Instance records: the name of one resource instance (InstanceInfo), its stored state
// (InstanceState with its unstored part EphemeralState) and a planned change to it
// (InstanceDiff, one ResourceAttrDiff per flat attribute key), with the operations the RPC
// service and the schema framework use on them.
//
// Records are handled through shared pointers; a null pointer is an absent record. The
// member operations work on a present record; the free functions of the same names below
// accept absent records too and say what they give for them.
//
// Thread safety: InstanceState and InstanceDiff carry their own (non-re-entrant) lock. Every
// public member operation takes it for its whole run, so those operations may be called from
// several threads on a shared record. Operations on two records (Equal, Set, Same) lock both
// at once in a deadlock-free order, so they may run on the same pair in either order at the
// same time. Copying a record (copy construction, assignment, DeepCopy) locks the source;
// the caller must not hold that lock already. The public fields themselves are unguarded:
// read or write them directly only while no other thread uses the record, or between
// Lock() and Unlock(). InstanceInfo and ResourceAttrDiff have no lock; they belong to the
// operation that holds them.
//
// Maps and lists are held by value: assigning a record, Set and CopyAttributes copy the maps
// (CopyAttributes shares the entry records, as a diff's entries are shared references).
// Absent and empty maps are one and the same here, as they are on the wire.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/value.h"

namespace core {

// Stands wherever a value will only be known after apply: in attribute maps of a merged
// state and inside configuration values.
inline constexpr char UnknownValue[] = "74D93920-ED26-11E3-AC10-0800200C9A66";

// The kind of a planned change, as InstanceDiff::ChangeType gives it.
enum DiffChangeType : uint8_t {
  ChangeInvalid = 0,
  ChangeNone = 1,
  ChangeCreate = 2,
  ChangeUpdate = 3,
  ChangeDestroy = 4,
  ChangeReplace = 5,
};

// The host's kinds of instance. Printed by String as "TypePrimary" etc., any other value as
// "InstanceType(%d)".
enum InstanceType : int64_t {
  TypeInvalid = 0,
  TypePrimary = 1,
  TypeTainted = 2,
  TypeDeposed = 3,
};
std::string String(InstanceType type);

// The host's kinds of graph walk. Printed by String as "GraphTypePlan" etc., any other value
// as "GraphType(%d)".
enum GraphType : uint8_t {
  GraphTypeInvalid = 0,
  GraphTypeLegacy = 1,
  GraphTypeRefresh = 2,
  GraphTypePlan = 3,
  GraphTypePlanDestroy = 4,
  GraphTypeApply = 5,
  GraphTypeInput = 6,
  GraphTypeValidate = 7,
};
std::string String(GraphType type);

// Short names of the walks ("legacy", "refresh", "plan", "plan-destroy", "apply", "input",
// "validate") to their values. Built once, never changed; safe from any thread.
const std::map<std::string, GraphType, std::less<>>& GraphTypeMap();

// Carried across the boundary unchanged; nothing here sets or interprets it.
using DiffAttrType = uint8_t;

// ---------------------------------------------------------------------------------------
// InstanceInfo names an instance.
struct InstanceInfo {
  std::string Id;                       // identifier within its module, as the host names it
  std::vector<std::string> ModulePath;  // first element names the top-level module
  std::string Type;                     // resource type name

  // Id, or "module.<path after the first element, joined by '.'>.<Id>" for a nested module.
  std::string HumanId() const;
  // A source-like literal for messages.
  std::string GoString() const;

  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};
using InstanceInfoPtr = std::shared_ptr<InstanceInfo>;

// "<nil>" for an absent record, else info->HumanId().
std::string HumanId(const InstanceInfoPtr& info);

// ---------------------------------------------------------------------------------------
// EphemeralState: data carried between host and provider but never stored.
struct EphemeralState {
  std::map<std::string, std::string> ConnInfo;
  std::string Type;

  EphemeralState DeepCopy() const { return *this; }
  std::string GoString() const;

  friend bool operator==(const EphemeralState&, const EphemeralState&) = default;
};

class InstanceDiff;
using InstanceDiffPtr = std::shared_ptr<InstanceDiff>;
class InstanceState;
using InstanceStatePtr = std::shared_ptr<InstanceState>;

// ---------------------------------------------------------------------------------------
// InstanceState: the stored state of one instance.
class InstanceState {
 public:
  std::string ID;  // the remote object's identifier; empty: the instance does not exist
  std::map<std::string, std::string> Attributes;  // flat attribute map
  EphemeralState Ephemeral;                      // never stored
  Map Meta;                                      // metadata owned by the schema framework
  bool Tainted = false;                          // marked for replacement

  InstanceState() = default;
  // Copies lock the source (and the target, for assignment); the new record's lock is its own.
  InstanceState(const InstanceState& other);
  InstanceState& operator=(const InstanceState& other);

  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }

  // Maps are never absent here, so this has nothing to create; kept for callers that follow
  // the usual "init before writing" step.
  void init() {}

  // Copies every field of `from` into this record, under both locks. A no-op for itself.
  void Set(const InstanceState& from);

  // An independent copy, values of any type copied all the way down.
  InstanceStatePtr DeepCopy() const;

  // True when ID is empty.
  bool Empty() const;

  // Equal IDs, attribute maps, Meta (deeply, by kind: integer 1 differs from float 1.0) and
  // Tainted. An absent other gives false.
  bool Equal(const InstanceStatePtr& other) const;
  bool Equal(const InstanceState& other) const;

  // The state that applying `diff` (possibly absent) to this state gives: removed keys
  // deleted, computed keys set to UnknownValue, others set to New. A new record.
  InstanceStatePtr MergeDiff(const InstanceDiffPtr& diff) const;

  // "ID = <id>\n", then "<key> = <value>\n" for each attribute except "id" in byte order, then
  // "Tainted = <true|false>\n"; "<not created>" when ID is empty.
  std::string String() const;

  // A source-like literal for messages.
  std::string GoString() const;

 private:
  void copyFields(const InstanceState& from);  // caller holds both locks
  mutable std::mutex mu_;
};

// Absent-aware forms.
bool Empty(const InstanceStatePtr& state);                              // absent: true
bool Equal(const InstanceStatePtr& a, const InstanceStatePtr& b);       // absent: both absent
InstanceStatePtr DeepCopy(const InstanceStatePtr& state);               // absent: absent
InstanceStatePtr MergeDiff(const InstanceStatePtr& state, const InstanceDiffPtr& diff);
std::string String(const InstanceStatePtr& state);                      // absent: "<not created>"

// ---------------------------------------------------------------------------------------
// ResourceAttrDiff: the change of one attribute.
struct ResourceAttrDiff {
  std::string Old;           // the value before the change
  std::string New;           // the value after; not meaningful when NewComputed or NewRemoved
  bool NewComputed = false;  // known only after apply
  bool NewRemoved = false;   // the attribute is removed
  Value NewExtra;            // the new value in structured form
  bool RequiresNew = false;  // the change needs a new instance
  bool Sensitive = false;    // the schema marks the attribute sensitive
  DiffAttrType Type = 0;

  // Old equals New and neither NewComputed nor NewRemoved is set.
  bool Empty() const;
  // "*core.ResourceAttrDiff{Old:"a", New:"b", ...}".
  std::string GoString() const;
  // Deep equality of every field.
  friend bool operator==(const ResourceAttrDiff&, const ResourceAttrDiff&) = default;
};
using ResourceAttrDiffPtr = std::shared_ptr<ResourceAttrDiff>;

// A diff's entries by flat key; an entry may be null (absent).
using AttrDiffs = std::map<std::string, ResourceAttrDiffPtr>;

// Outcome of InstanceDiff::Same: same, or a reason why not.
struct SameResult {
  bool same = false;
  std::string reason;
};

// ---------------------------------------------------------------------------------------
// InstanceDiff: the planned change to one instance.
class InstanceDiff {
 public:
  AttrDiffs Attributes;         // one entry per flat attribute key that changes
  bool Destroy = false;         // destroy the instance
  bool DestroyDeposed = false;  // destroy its deposed objects
  bool DestroyTainted = false;  // tainted: destroy and create again
  Map Meta;                     // metadata owned by the schema framework

  InstanceDiff() = default;
  // Copies lock the source (and the target, for assignment). Entries are shared, as
  // CopyAttributes shares them; DeepCopy copies them.
  InstanceDiff(const InstanceDiff& other);
  InstanceDiff& operator=(const InstanceDiff& other);

  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }

  // A deep copy (entries and values of any type copied); the error is always empty, as
  // copying a well-formed record cannot fail.
  base::Result<InstanceDiffPtr> Copy() const;
  InstanceDiffPtr DeepCopy() const;

  // Empty: ChangeNone; RequiresNew with Destroy or DestroyTainted: ChangeReplace; Destroy or
  // DestroyDeposed: ChangeDestroy; RequiresNew: ChangeCreate; else ChangeUpdate.
  DiffChangeType ChangeType() const;

  // No destroy flag set and no entries.
  bool Empty() const;

  // Deep structural equality of all fields (entries compared by content; an absent entry
  // equals only an absent one). An absent other gives false.
  bool Equal(const InstanceDiffPtr& other) const;
  bool Equal(const InstanceDiff& other) const;

  // "*core.InstanceDiff{Attributes:..., Destroy:..., DestroyDeposed:..., DestroyTainted:...}"
  // (Meta left out).
  std::string GoString() const;

  // DestroyTainted, or some present entry has RequiresNew.
  bool RequiresNew() const;

  bool GetDestroy() const;
  void SetDestroy(bool b);
  bool GetDestroyDeposed() const;
  void SetDestroyDeposed(bool b);
  bool GetDestroyTainted() const;
  void SetTainted(bool b);  // sets DestroyTainted

  void SetAttribute(const std::string& key, ResourceAttrDiffPtr attr);
  void DelAttribute(const std::string& key);
  // (entry, found); a found entry may be null.
  std::pair<ResourceAttrDiffPtr, bool> GetAttribute(std::string_view key) const;
  size_t GetAttributesLen() const;
  // A new map with the same keys and the same entry references.
  AttrDiffs CopyAttributes() const;

  // Whether `other`, a diff computed later for the same instance, is acceptable in place of
  // this one; if not, the reason. Values are never compared, only the keys and flags.
  SameResult Same(const InstanceDiffPtr& other) const;

 private:
  bool requiresNew() const;                    // caller holds mu_
  void copyFields(const InstanceDiff& other);  // caller holds both locks
  mutable std::mutex mu_;
};

// Absent-aware forms.
base::Result<InstanceDiffPtr> Copy(const InstanceDiffPtr& diff);   // absent: (absent, no error)
InstanceDiffPtr DeepCopy(const InstanceDiffPtr& diff);              // absent: absent
bool Empty(const InstanceDiffPtr& diff);                            // absent: true
bool Equal(const InstanceDiffPtr& a, const InstanceDiffPtr& b);     // absent: both absent
bool RequiresNew(const InstanceDiffPtr& diff);                      // absent: false
DiffChangeType ChangeType(const InstanceDiffPtr& diff);             // absent: ChangeNone
// Both absent or the same record: same; exactly one absent: (false, "one nil").
SameResult Same(const InstanceDiffPtr& a, const InstanceDiffPtr& b);
// "nil" for an absent record.
std::string GoString(const InstanceDiffPtr& diff);
std::string GoString(const ResourceAttrDiffPtr& attr);
std::string GoString(const InstanceStatePtr& state);

}  // namespace core
