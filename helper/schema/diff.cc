// Diff computation: compares the stored state of one instance with its configuration, attribute
// by attribute, into an InstanceDiff. Old values come from the "state" level and new ones from
// the "config" level alone (ResourceData::diffChange), so defaults apply but nothing is merged.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "core/format.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/field_addr.h"
#include "helper/schema/field_reader.h"
#include "helper/schema/field_writer_map.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/schema.h"
#include "helper/schema/set.h"

namespace schema {

namespace {

using AttrPtr = std::shared_ptr<core::ResourceAttrDiff>;

AttrPtr NewAttr(std::string old, std::string nw) {
  auto a = std::make_shared<core::ResourceAttrDiff>();
  a->Old = std::move(old);
  a->New = std::move(nw);
  return a;
}

// The schema of a collection's count entry: an integer that is computed and forces a new
// instance exactly when the collection does.
Schema CountSchema(const Schema& collection) {
  Schema s;
  s.Type = TypeInt;
  s.Computed = collection.Computed;
  s.ForceNew = collection.ForceNew;
  return s;
}

// A list value as a plain list: null is empty, a Set gives its members in code order.
core::List AsPlainList(const core::Value& v) {
  if (const core::List* l = v.GetList()) return *l;
  if (SetPtr s = AsSet(v)) return s->List();
  return {};
}

// A set value: null (or anything that is not a set) is the attribute's empty set.
SetPtr AsSetOrEmpty(const core::Value& v, const Schema& schema) {
  if (SetPtr s = AsSet(v)) return s;
  if (SetPtr s = AsSet(schema.ZeroValue())) return s;
  return std::make_shared<Set>(schema.SetFunc());
}

// Weak conversion of a map value (or a list of maps, merged in order) to text entries.
base::Result<std::map<std::string, std::string>> WeakToStringMap(const core::Value& v) {
  std::map<std::string, std::string> out;
  auto addEntries = [&out](const core::Map& m) -> base::Error {
    for (const auto& [k, val] : m) {
      auto [text, err] = WeakToString(val);
      if (err) return err;
      out[k] = std::move(text);
    }
    return {};
  };
  if (v.IsNull()) return {std::move(out), {}};
  if (const core::Map* m = v.GetMap()) {
    if (auto err = addEntries(*m)) return {{}, err};
    return {std::move(out), {}};
  }
  if (const core::List* l = v.GetList()) {
    for (const core::Value& e : *l) {
      const core::Map* m = e.GetMap();
      if (!m) return {{}, base::Errorf("expected a map, got {}", core::GoString(e))};
      if (auto err = addEntries(*m)) return {{}, err};
    }
    return {std::move(out), {}};
  }
  return {{}, base::Errorf("expected a map, got {}", core::GoString(v))};
}

// The two sides of a list or set attribute. A collection whose configured value is still
// unknown has no new value yet.
struct CollectionChange {
  core::Value Old;
  core::Value New;
  bool Computed = false;
  bool NewSet = false;
  // A computed collection that is no longer configured keeps its stored value: no entries.
  bool Keep = false;
};

CollectionChange CollectionChangeOf(ResourceData& d, const std::string& k, const Schema& schema) {
  ResourceData::DiffChange ch = d.diffChange(k);
  CollectionChange c;
  c.Computed = ch.Computed;
  c.Old = std::move(ch.Old);
  if (!c.Computed) c.New = std::move(ch.New);
  c.NewSet = !c.New.IsNull();
  c.Keep = !c.Old.IsNull() && c.New.IsNull() && !c.Computed && schema.Computed;
  return c;
}

// Diffs the members of a list or set: memberKey(i) is the key of the i-th of count members.
// Fields of object members are diffed one by one; a primitive member takes the collection's
// ForceNew.
base::Error DiffMembers(const schemaMap& m, const std::string& k, const Schema& schema, size_t count,
                        const std::function<std::string(size_t)>& memberKey, core::InstanceDiff& diff,
                        ResourceData& d, bool all) {
  if (const auto* r = std::get_if<std::shared_ptr<const Resource>>(&schema.Elem); r && *r) {
    // A field of a ForceNew collection forces a new instance too, down to its own nested
    // members: the fields are diffed with ForceNew copies of their schemas.
    schemaMap forcing;
    if (schema.ForceNew) {
      for (const auto& [f, fs] : (*r)->Schema) {
        if (fs->ForceNew) {
          forcing.emplace(f, fs);
          continue;
        }
        auto copy = std::make_shared<Schema>(*fs);
        copy->ForceNew = true;
        forcing.emplace(f, std::move(copy));
      }
    }
    const schemaMap& fields = schema.ForceNew ? forcing : (*r)->Schema;
    for (size_t i = 0; i < count; i++) {
      const std::string member = memberKey(i);
      for (const auto& [f, fs] : fields) {
        if (auto err = m.diff(member + "." + f, *fs, diff, d, all)) return err;
      }
    }
    return {};
  }
  if (const auto* e = std::get_if<std::shared_ptr<const Schema>>(&schema.Elem); e && *e) {
    Schema elem = **e;
    elem.ForceNew = schema.ForceNew;
    for (size_t i = 0; i < count; i++) {
      if (auto err = m.diff(memberKey(i), elem, diff, d, all)) return err;
    }
    return {};
  }
  return base::Errorf("{}: unknown element type (internal)", k);
}

// Whether key is the member key itself or one of the keys below it.
bool UnderMember(std::string_view key, std::string_view member) {
  return key.starts_with(member) && (key.size() == member.size() || key[member.size()] == '.');
}

// Makes every key of a removed set member a removal. The per-field rules alone leave some of
// them standing (a computed field becomes "still to compute", a nested collection's count goes
// to 0), and any key left under the member's code makes the member reappear, with zero values,
// when the set is read back from the planned diff or the planned state.
void removeMember(const std::string& member, bool forceNew, core::InstanceDiff& diff, ResourceData& d) {
  for (auto it = diff.Attributes.lower_bound(member);
       it != diff.Attributes.end() && it->first.starts_with(member);) {
    if (!UnderMember(it->first, member)) {
      ++it;
      continue;
    }
    if (!it->second) {
      // Left to the stored text below.
      it = diff.Attributes.erase(it);
      continue;
    }
    it->second->NewRemoved = true;
    it->second->NewComputed = false;
    it->second->Sensitive = false;
    if (forceNew) it->second->RequiresNew = true;
    ++it;
  }
  const auto& prior = d.PriorState();
  if (!prior) return;
  for (auto it = prior->Attributes.lower_bound(member);
       it != prior->Attributes.end() && it->first.starts_with(member); ++it) {
    if (!UnderMember(it->first, member) || diff.Attributes.count(it->first)) continue;
    auto attr = NewAttr(it->second, "");
    attr->NewRemoved = true;
    attr->RequiresNew = forceNew;
    diff.Attributes[it->first] = std::move(attr);
  }
}

}  // namespace

base::Result<std::shared_ptr<ResourceData>> schemaMap::Data(
    std::shared_ptr<core::InstanceState> s, std::shared_ptr<core::InstanceDiff> d) const {
  return {std::make_shared<ResourceData>(*this, std::move(s), nullptr, std::move(d)), {}};
}

base::Result<std::shared_ptr<core::InstanceDiff>> schemaMap::Diff(
    std::shared_ptr<core::InstanceState> s, std::shared_ptr<core::ResourceConfig> c) const {
  auto result = std::make_shared<core::InstanceDiff>();
  if (s) result->DestroyTainted = s->Tainted;

  auto d = std::make_shared<ResourceData>(*this, s, c, nullptr);
  auto diffAll = [&](core::InstanceDiff& into) -> base::Error {
    for (const auto& [k, schema] : *this) {
      if (auto err = diff(k, *schema, into, *d, false)) return err;
    }
    // A value that could not be read would otherwise plan a change built on "not there".
    return d->ReadError();
  };
  if (auto err = diffAll(*result)) return {nullptr, err};

  if (result->RequiresNew()) {
    // Replacing: plan every attribute as for a brand-new instance, keeping the stored texts as
    // the old values and the replacement reasons of the first pass.
    auto fresh = std::make_shared<core::InstanceDiff>();
    fresh->DestroyTainted = result->DestroyTainted;
    d->DropStateAndReinit();
    if (auto err = diffAll(*fresh)) return {nullptr, err};

    for (auto& [k, attr] : fresh->Attributes) {
      if (!attr) continue;
      attr->RequiresNew = false;
      if (s) {
        auto it = s->Attributes.find(k);
        attr->Old = it == s->Attributes.end() ? std::string() : it->second;
      }
    }
    for (const auto& [k, attr] : result->Attributes) {
      if (!attr) continue;
      AttrPtr taken = attr;
      auto it = fresh->Attributes.find(k);
      if (it != fresh->Attributes.end() && it->second) taken = it->second;
      if (attr->RequiresNew) taken->RequiresNew = true;
      fresh->Attributes[k] = taken;
    }
    result = fresh;
  }

  for (auto it = result->Attributes.begin(); it != result->Attributes.end();) {
    if (!it->second) {
      it = result->Attributes.erase(it);
    } else {
      ++it;
    }
  }
  if (result->Empty()) return {nullptr, {}};
  return {result, {}};
}

base::Error schemaMap::diff(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                            ResourceData& d, bool all) const {
  // The attribute's own entries go to a scratch diff first, so that its DiffSuppressFunc sees
  // every key it produced: counts and nested members included.
  core::InstanceDiff scratch;
  base::Error err;
  switch (static_cast<int>(schema.Type)) {
    case TypeBool:
    case TypeInt:
    case TypeFloat:
    case TypeString:
      err = diffString(k, schema, scratch, d, all);
      break;
    case TypeList:
      err = diffList(k, schema, scratch, d, all);
      break;
    case TypeMap:
      err = diffMap(k, schema, scratch, d, all);
      break;
    case TypeSet:
      err = diffSet(k, schema, scratch, d, all);
      break;
    default:
      err = base::Errorf("{}: unknown type {}", k, static_cast<int>(schema.Type));
  }

  // The scratch keys come in order and share the attribute's prefix, so each lands right after
  // the one before: hinted inserts keep copying a large collection linear.
  auto hint = scratch.Attributes.empty() ? diff.Attributes.end()
                                         : diff.Attributes.lower_bound(scratch.Attributes.begin()->first);
  for (auto& [key, attr] : scratch.Attributes) {
    if (schema.DiffSuppressFunc && attr && schema.DiffSuppressFunc(key, attr->Old, attr->New, d)) {
      continue;
    }
    hint = std::next(diff.Attributes.insert_or_assign(hint, key, std::move(attr)));
  }
  return err;
}

base::Error schemaMap::diffString(const std::string& k, const Schema& schema,
                                  core::InstanceDiff& diff, ResourceData& d, bool all) const {
  ResourceData::DiffChange ch = d.diffChange(k);
  core::Value o = std::move(ch.Old);
  core::Value n = std::move(ch.New);
  core::Value originalN;
  if (schema.StateFunc && !n.IsNull()) {
    originalN = n;
    n = core::Value(schema.StateFunc(n));
  }
  core::Value nraw = n;
  if (nraw.IsNull() && !o.IsNull()) nraw = schema.Type.Zero();

  auto [os, oerr] = WeakToString(o);
  if (oerr) return base::Errorf("{}: {}", k, oerr);
  auto [ns, nerr] = WeakToString(nraw);
  if (nerr) return base::Errorf("{}: {}", k, nerr);

  // A value still to be known always plans an entry: its zero text may equal the stored text
  // now, but the value known at apply need not.
  if (os == ns && !all && !ch.Computed) {
    // An unchanged value needs no entry, unless a new instance is still to compute it.
    if (!os.empty()) return {};
    if (!d.Id().empty()) return {};
    if (!schema.Computed && !ch.Computed) return {};
  }

  // A value that is configured but not yet known is not a removal: it stays, unknown until
  // apply.
  const bool removed = !o.IsNull() && n.IsNull() && !ch.Computed;
  if (removed && schema.Computed) return {};

  auto attr = NewAttr(std::move(os), std::move(ns));
  attr->NewExtra = std::move(originalN);
  attr->NewRemoved = removed;
  attr->NewComputed = ch.Computed;
  diff.Attributes[k] = schema.finalizeDiff(std::move(attr));
  return {};
}

base::Error schemaMap::diffList(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                                ResourceData& d, bool all) const {
  CollectionChange ch = CollectionChangeOf(d, k, schema);
  if (ch.Keep) return {};
  const bool computedList = ch.Computed;

  const core::List os = AsPlainList(ch.Old);
  const core::List vs = AsPlainList(ch.New);
  // An element field still to be known reads as its zero value: equal lists then say nothing.
  if (!all && ch.NewSet && os == vs && !d.configHasUnknown(k)) return {};

  const size_t oldLen = os.size();
  const size_t newLen = vs.size();
  std::string oldStr = std::to_string(oldLen);

  if (computedList) {
    auto attr = NewAttr(oldStr, "");
    attr->NewComputed = true;
    attr->RequiresNew = schema.ForceNew;
    diff.Attributes[k + ".#"] = std::move(attr);
    return {};
  }

  const bool changed = oldLen != newLen;
  const bool computed = oldLen == 0 && newLen == 0 && schema.Computed;
  if (changed || computed || all) {
    std::string newStr = std::to_string(newLen);
    if (computed) {
      oldStr.clear();
      newStr.clear();
    }
    diff.Attributes[k + ".#"] = CountSchema(schema).finalizeDiff(NewAttr(oldStr, newStr));
  }

  return DiffMembers(
      *this, k, schema, std::max(oldLen, newLen), [&k](size_t i) { return fmt::format("{}.{}", k, i); },
      diff, d, all);
}

base::Error schemaMap::diffMap(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                               ResourceData& d, bool all) const {
  ResourceData::DiffChange ch = d.diffChange(k);

  auto [om, oerr] = WeakToStringMap(ch.Old);
  if (oerr) return base::Errorf("{}: {}", k, oerr);
  auto [nm, nerr] = WeakToStringMap(ch.New);
  if (nerr) return base::Errorf("{}: {}", k, nerr);
  // A configured entry the flat form cannot hold would be lost at apply: the plan fails.
  for (std::string_view reserved : kUnstorableMapKeys) {
    if (nm.count(std::string(reserved))) return UnstorableMapKey(k, reserved);
  }
  om.erase("%");
  nm.erase("%");

  const bool nComputed = ch.Computed;
  // A computed map that is no longer configured keeps its stored entries; one that was never
  // stored is still to be computed. A stored empty map counts as computed already.
  const bool changed = om.size() != nm.size() && !(!om.empty() && nm.empty() && schema.Computed);
  const bool computed = om.empty() && nm.empty() && schema.Computed && ch.Old.IsNull();

  if (changed || computed || nComputed) {
    Schema countSchema = CountSchema(schema);
    countSchema.Computed = schema.Computed || nComputed;
    std::string oldStr = std::to_string(om.size());
    std::string newStr = std::to_string(nm.size());
    if (computed || nComputed) {
      oldStr.clear();
      newStr.clear();
    }
    diff.Attributes[k + ".%"] = countSchema.finalizeDiff(NewAttr(oldStr, newStr));
  }

  if (ch.New.IsNull() && schema.Computed) return {};

  for (auto& [nk, nv] : nm) {
    std::string old;
    if (auto it = om.find(nk); it != om.end()) {
      old = std::move(it->second);
      om.erase(it);
      if (old == nv && !all) continue;
    }
    diff.Attributes[k + "." + nk] = schema.finalizeDiff(NewAttr(std::move(old), nv));
  }
  for (auto& [ok, ov] : om) {
    auto attr = NewAttr(std::move(ov), "");
    attr->NewRemoved = true;
    diff.Attributes[k + "." + ok] = schema.finalizeDiff(std::move(attr));
  }
  return {};
}

base::Error schemaMap::diffSet(const std::string& k, const Schema& schema, core::InstanceDiff& diff,
                               ResourceData& d, bool all) const {
  CollectionChange ch = CollectionChangeOf(d, k, schema);
  if (ch.Keep) return {};
  const bool computedSet = ch.Computed;
  const bool nSet = ch.NewSet;

  SetPtr os = AsSetOrEmpty(ch.Old, schema);
  SetPtr ns = AsSetOrEmpty(ch.New, schema);

  // Codes, not values: a computed member's "~" code never equals a stored one. The member maps
  // are ordered by code, which is the order of listCode().
  auto sameCodes = [](const Set& a, const Set& b) {
    return std::equal(a.members().begin(), a.members().end(), b.members().begin(), b.members().end(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
  };
  if (!all && nSet && sameCodes(*os, *ns)) return {};

  const std::string osLen = std::to_string(os->Len());
  const std::string nsLen = std::to_string(ns->Len());
  const Schema countSchema = CountSchema(schema);

  if (computedSet || (schema.Computed && !nSet)) {
    // The stored count, read from the state alone: merged with the configuration it would be
    // the unknown count itself. A count of 0 counts as none.
    std::string countStr;
    getResult count = d.get(SplitKey(k + ".#"), getSourceState);
    if (count.Exists && !count.Computed && count.Value.IsInt() && count.Value.AsInt() != 0) {
      countStr = std::to_string(count.Value.AsInt());
    }
    auto attr = NewAttr(std::move(countStr), "");
    attr->NewComputed = true;
    diff.Attributes[k + ".#"] = countSchema.finalizeDiff(std::move(attr));
    return {};
  }

  if (osLen != nsLen || all) {
    diff.Attributes[k + ".#"] = countSchema.finalizeDiff(NewAttr(osLen, nsLen));
  }

  // Removed members first, so that their fields become removals; then every member of the
  // new set, each with all of its keys.
  const std::vector<std::string> removedCodes = os->Difference(*ns)->listCode();
  std::vector<std::string_view> codes(removedCodes.begin(), removedCodes.end());
  for (const auto& [code, unused] : ns->members()) codes.push_back(code);
  if (auto err = DiffMembers(
          *this, k, schema, codes.size(),
          [&k, &codes](size_t i) { return fmt::format("{}.{}", k, codes[i]); }, diff, d, true)) {
    return err;
  }
  for (const std::string& code : removedCodes) removeMember(k + "." + code, schema.ForceNew, diff, d);
  return {};
}

std::shared_ptr<core::ResourceAttrDiff> Schema::finalizeDiff(
    std::shared_ptr<core::ResourceAttrDiff> d) const {
  if (!d) return d;

  if (Type == TypeBool) {
    auto boolText = [](std::string& t) {
      if (t == "0") {
        t = "false";
      } else if (t == "1") {
        t = "true";
      }
    };
    boolText(d->Old);
    boolText(d->New);
  }

  if (Computed && !d->NewRemoved && d->New.empty()) d->NewComputed = true;

  if (ForceNew) d->RequiresNew = d->Old != d->New || d->NewComputed;

  // A removal is final: it is never marked sensitive and never dropped.
  if (d->NewRemoved) return d;

  if (Computed) {
    // A computed value that is known already and not configured needs no entry.
    if (!d->Old.empty() && d->New.empty()) return nullptr;
    if (d->New.empty()) d->NewComputed = true;
  }

  if (Sensitive) d->Sensitive = true;
  return d;
}

}  // namespace schema
