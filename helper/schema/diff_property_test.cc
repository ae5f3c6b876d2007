// Properties of planning, over configurations and stored states drawn from a seeded generator
// over the test provider's schema (plus ForceNew lists and sets of objects and plain numbers
// and bools), so every run checks the same cases:
//  - for a configuration without unknown values, planning from any stored state, merging the
//    plan into the state and planning again gives no change;
//  - a plan made while some values are still unknown is accepted by Same against the diff
//    made at apply time, once they are known;
//  - any change inside a ForceNew collection plans a replacement.
// LE_SCHEMA_PROPERTY_CASES sets the number of cases (400 by default), LE_SCHEMA_PROPERTY_SEED
// draws other cases.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/schema.h"
#include "helper/schema/test_provider.h"

namespace schema {
namespace {

using core::List;
using core::Map;
using core::Value;

// Random configuration values that fit a schema, in the loose forms the host sends (numbers
// and truth values also as text).
class ConfigGen {
 public:
  explicit ConfigGen(uint32_t seed) : rng_(seed) {}

  Map Object(const schemaMap& m) {
    Map out;
    for (const auto& [name, s] : m) {
      if (!s->Optional && !s->Required) continue;  // computed-only: never configured
      if (s->Optional && !Chance(65)) continue;
      out[name] = Attribute(*s);
    }
    return out;
  }

  // A configuration close to an earlier one: up to two attributes change (drawn anew, or
  // dropped when optional), so that many plans are small updates, or no change at all, rather
  // than replacements.
  Map Near(const Map& earlier, const schemaMap& m) {
    std::vector<std::string> names;
    for (const auto& [name, s] : m) {
      if (s->Optional || s->Required) names.push_back(name);
    }
    Map out = earlier;
    for (int n = Int(0, 2); n > 0; n--) {
      const std::string& name = Pick(names);
      const Schema& s = *m.at(name);
      if (s.Optional && Chance(30)) {
        out.erase(name);
      } else {
        out[name] = Attribute(s);
      }
    }
    return out;
  }

  bool Chance(int percent) { return Int(0, 99) < percent; }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }

  Value Primitive(ValueType t) {
    switch (static_cast<int>(t)) {
      case TypeBool:
        return Pick(std::vector<Value>{true, false, "true", "false", "1", "0"});
      case TypeInt: {
        // Zero often: it is the text an unknown number reads as.
        const int n = Chance(25) ? 0 : Int(-5, 2000);
        return Chance(70) ? Value(n) : Value(std::to_string(n));
      }
      case TypeFloat: {
        const double f = Pick(std::vector<double>{0, 0.5, 1.25, -3.75, 100000, 1e6, 2.5e-3});
        return Chance(70) ? Value(f) : Value(core::ValueString(Value(f)));
      }
      default:
        return Pick(std::vector<Value>{"", "a", "b", "Hello", "x y", "UPPER", "cafe"});
    }
  }

 private:
  Value Attribute(const Schema& s) {
    if (IsPrimitive(s.Type)) return Primitive(s.Type);
    if (s.Type == TypeMap) {
      auto [vt, err] = getValueType("", s);
      Map m;
      const int n = Int(0, 3);
      for (int i = 0; i < n; i++) m[Pick(std::vector<std::string>{"a", "b", "c", "k1"})] = Primitive(vt);
      return m;
    }
    // Lists and sets.
    const int lo = s.MinItems;
    const int hi = s.MaxItems > 0 ? s.MaxItems : 3;
    const int n = Int(lo, hi);
    List l;
    for (int i = 0; i < n; i++) {
      if (const auto* r = std::get_if<std::shared_ptr<const Resource>>(&s.Elem)) {
        l.push_back(Object((*r)->Schema));
      } else if (const auto* e = std::get_if<std::shared_ptr<const Schema>>(&s.Elem)) {
        l.push_back(Primitive((*e)->Type));
      }
    }
    if (s.PromoteSingle && l.size() == 1 && Chance(50)) return l[0];
    return l;
  }

  std::mt19937 rng_;
};

// The test provider's resource with ForceNew collections of objects (fields of every
// primitive type, a nested list and a nested set) and plain number and bool attributes.
std::shared_ptr<Resource> PropertyResource() {
  auto r = ThingResource();
  auto ints = std::make_shared<Schema>(Schema{.Type = TypeInt});
  auto texts = std::make_shared<Schema>(Schema{.Type = TypeString});
  auto rule = std::make_shared<Resource>();
  rule->Schema = schemaMap{
      {"action", {.Type = TypeString, .Required = true}},
      {"weight", {.Type = TypeInt, .Optional = true}},
      {"on", {.Type = TypeBool, .Optional = true}},
      {"ports", {.Type = TypeList, .Optional = true, .Elem = SchemaPtr(ints)}},
      {"id", {.Type = TypeString, .Computed = true}},
  };
  auto member = std::make_shared<Resource>();
  member->Schema = schemaMap{
      {"from", {.Type = TypeInt, .Required = true}},
      {"ratio", {.Type = TypeFloat, .Optional = true}},
      {"labels", {.Type = TypeSet, .Optional = true, .Elem = SchemaPtr(texts)}},
  };
  r->Schema["forced_rules"] = std::make_shared<Schema>(Schema{
      .Type = TypeList, .Optional = true, .ForceNew = true, .Elem = std::shared_ptr<const Resource>(rule)});
  r->Schema["forced_members"] = std::make_shared<Schema>(Schema{
      .Type = TypeSet, .Optional = true, .ForceNew = true, .Elem = std::shared_ptr<const Resource>(member)});
  r->Schema["count_n"] = std::make_shared<Schema>(Schema{.Type = TypeInt, .Optional = true});
  r->Schema["flag"] = std::make_shared<Schema>(Schema{.Type = TypeBool, .Optional = true});
  return r;
}

int CaseCount() {
  const char* v = std::getenv("LE_SCHEMA_PROPERTY_CASES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 400;
}

// The generator's seed: fixed, so that every run checks the same cases, unless
// LE_SCHEMA_PROPERTY_SEED asks for other ones (added to it).
uint32_t Seed(uint32_t fixed) {
  const char* v = std::getenv("LE_SCHEMA_PROPERTY_SEED");
  return fixed + (v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0);
}

// What the host keeps after the plan is applied: the planned state, with the values that were
// unknown filled in as a provider that computes nothing would leave them.
std::shared_ptr<core::InstanceState> Applied(const std::shared_ptr<core::InstanceState>& state,
                                             const std::shared_ptr<core::InstanceDiff>& diff) {
  auto s = core::MergeDiff(state, diff);
  s->ID = "thing-1";
  s->Tainted = false;
  for (auto it = s->Attributes.begin(); it != s->Attributes.end();) {
    if (it->second != core::UnknownValue) {
      ++it;
      continue;
    }
    const std::string& k = it->first;
    if (k.size() > 2 && (k.ends_with(".#") || k.ends_with(".%"))) {
      it->second = "0";
      ++it;
    } else {
      it = s->Attributes.erase(it);
    }
  }
  return s;
}

std::string Dump(const std::shared_ptr<core::InstanceState>& s) {
  if (!s) return "<none>\n";
  std::string out;
  for (const auto& [k, v] : s->Attributes) out += "  " + k + " = " + v + "\n";
  return out;
}

// In most cases a stored state reached by applying an earlier configuration, which is kept
// for drawing configurations near it; in the rest no state (a new instance).
struct Stored {
  Map earlier;
  std::shared_ptr<core::InstanceState> state;
  base::Error err;
};

Stored StoredState(ConfigGen& gen, const Resource& r) {
  Stored out;
  if (!gen.Chance(85)) return out;
  out.earlier = gen.Object(r.Schema);
  auto [d0, err] = r.Diff(nullptr, ConfigOf(out.earlier));
  out.err = err;
  if (!err) out.state = Applied(nullptr, d0);
  return out;
}

// The configuration to plan: mostly one near the earlier one, else one drawn anew.
Map NextConfig(ConfigGen& gen, const Stored& stored, const schemaMap& schema) {
  return stored.state && gen.Chance(70) ? gen.Near(stored.earlier, schema) : gen.Object(schema);
}

// The ForceNew collections of PropertyResource.
bool InForcedCollection(const std::string& k) {
  return k.starts_with("forced_rules.") || k.starts_with("forced_members.");
}

// A plan that changes anything inside a ForceNew collection must replace the instance. The
// message names the first such entry.
std::string ForcedChangeWithoutReplacement(const std::shared_ptr<core::InstanceDiff>& plan) {
  if (!plan || plan->RequiresNew()) return "";
  for (const auto& [k, attr] : plan->Attributes) {
    if (attr && InForcedCollection(k) && (attr->Old != attr->New || attr->NewRemoved || attr->NewComputed)) {
      return k + " " + attr->GoString();
    }
  }
  return "";
}

TEST(SchemaDiffPropertyTest, PlanAfterApplyIsEmpty) {
  const auto resource = PropertyResource();
  ConfigGen gen(Seed(20261220));
  const int cases = CaseCount();
  int changed = 0;
  for (int i = 0; i < cases; i++) {
    Stored stored = StoredState(gen, *resource);
    ASSERT_FALSE(stored.err) << "case " << i << ": " << stored.err.Text();
    std::shared_ptr<core::InstanceState> state = stored.state;
    if (state) state->Tainted = gen.Chance(10);

    Map m = NextConfig(gen, stored, resource->Schema);
    if (gen.Chance(20)) m["timeouts"] = List{Map{{"create", "5m"}}};
    auto config = ConfigOf(m);

    auto [plan, err] = resource->Diff(state, config);
    ASSERT_FALSE(err) << "case " << i << ": " << err.Text();
    if (plan) changed++;
    const std::string unforced = ForcedChangeWithoutReplacement(plan);
    EXPECT_EQ(unforced, "") << "case " << i << ": a change inside a ForceNew collection updates in place";
    auto applied = Applied(state, plan);

    auto [again, err2] = resource->Diff(applied, config);
    ASSERT_FALSE(err2) << "case " << i << ": " << err2.Text();
    EXPECT_EQ(again, nullptr) << "case " << i << "\nconfiguration: " << core::GoString(Value(m))
                              << "\nstored:\n" << Dump(state) << "plan: " << core::GoString(plan)
                              << "\napplied:\n" << Dump(applied) << "second plan: " << core::GoString(again);
    if (again || !unforced.empty()) break;
  }
  std::printf("%d of %d cases planned a change\n", changed, cases);
  // A generator whose cases plan nothing would let a Diff that finds nothing pass: at least
  // two cases in three must plan a change (about nine in ten do).
  EXPECT_GE(changed * 3, cases * 2) << changed << " of " << cases << " cases planned a change";
}

// A configuration in which some primitive values, at the top level and inside the elements of
// lists and sets of objects, are not known yet: the evaluated form holds the unknown marker,
// the written form a reference. Half of those values are drawn anew in the known
// configuration, which then stands for what they turn out to be at apply.
class Unknowns {
 public:
  explicit Unknowns(ConfigGen& gen) : gen_(gen) {}

  std::shared_ptr<core::ResourceConfig> Of(Map& known, const schemaMap& schema) {
    auto c = std::make_shared<core::ResourceConfig>();
    c->Raw = known;
    c->Config = known;
    replaced_.clear();
    Object(known, c->Config, c->Raw, schema, "");
    return c;
  }
  // The flat keys replaced in the last Of, as configured (list positions for set members).
  const std::vector<std::string>& replaced() const { return replaced_; }

 private:
  void Object(Map& known, Map& config, Map& raw, const schemaMap& schema, const std::string& prefix) {
    for (auto& [name, v] : known) {
      auto it = schema.find(name);
      if (it == schema.end()) continue;
      const Schema& s = *it->second;
      const std::string key = prefix + name;
      if (IsPrimitive(s.Type)) {
        if (!gen_.Chance(30)) continue;
        config[name] = Value(core::UnknownValue);
        raw[name] = Value("${var." + key + "}");
        if (gen_.Chance(50)) v = gen_.Primitive(s.Type);
        replaced_.push_back(key);
        continue;
      }
      const auto* elem = std::get_if<std::shared_ptr<const Resource>>(&s.Elem);
      if (!elem || !*elem || !v.IsList()) continue;
      List& knownList = v.AsList();
      List& configList = config[name].AsList();
      List& rawList = raw[name].AsList();
      for (size_t i = 0; i < knownList.size(); i++) {
        if (!knownList[i].IsMap()) continue;
        Object(knownList[i].AsMap(), configList[i].AsMap(), rawList[i].AsMap(), (*elem)->Schema,
               key + "." + std::to_string(i) + ".");
      }
    }
  }

  ConfigGen& gen_;
  std::vector<std::string> replaced_;
};

// The diff computed at apply time, once every value is known, over the same stored state. The
// host compares it with the plan, except where the plan replaces the instance: the old object
// is gone by then and the new one is created from no state. Such a plan is compared here too
// when the known values still replace; when they turn out not to (an unknown value of a
// ForceNew attribute that equals the stored one), only the plan's replacement stands and there
// is nothing to compare: the result is then absent and compare false.
struct AtApply {
  std::shared_ptr<core::InstanceDiff> diff;
  bool compare = true;
};

base::Result<AtApply> ApplyTimeDiff(const Resource& r, const std::shared_ptr<core::InstanceState>& state,
                                    const std::shared_ptr<core::InstanceDiff>& plan,
                                    const std::shared_ptr<core::ResourceConfig>& known) {
  auto [d, err] = r.Diff(state, known);
  if (err) return {{}, err};
  if (core::RequiresNew(plan) && !core::RequiresNew(d)) return {{nullptr, false}, {}};
  // A plan is applied even when the known values turn out to change nothing (a create that
  // finds nothing to set, unknown values equal to the stored ones): an empty diff then. No
  // plan, no apply: a change found only now is a change the plan missed.
  if (plan && !d) d = std::make_shared<core::InstanceDiff>();
  return {{d, true}, {}};
}

TEST(SchemaDiffPropertyTest, PlanWithUnknownsIsSameAtApply) {
  const auto resource = PropertyResource();
  ConfigGen gen(Seed(20261221));
  Unknowns unknowns(gen);
  const int cases = CaseCount();
  int withUnknowns = 0, overStoredZero = 0, compared = 0;
  for (int i = 0; i < cases; i++) {
    Stored stored = StoredState(gen, *resource);
    ASSERT_FALSE(stored.err) << "case " << i << ": " << stored.err.Text();
    const std::shared_ptr<core::InstanceState>& state = stored.state;

    Map m = NextConfig(gen, stored, resource->Schema);
    auto unknown = unknowns.Of(m, resource->Schema);
    auto known = ConfigOf(m);
    if (!unknowns.replaced().empty()) withUnknowns++;
    bool zeroHit = false;
    for (const std::string& k : unknowns.replaced()) {
      const auto& s = resource->Schema;
      auto it = s.find(k);
      if (state && it != s.end() && (it->second->Type == TypeInt || it->second->Type == TypeBool)) {
        auto stored = state->Attributes.find(k);
        if (stored != state->Attributes.end() && (stored->second == "0" || stored->second == "false")) {
          zeroHit = true;
        }
      }
    }
    if (zeroHit) overStoredZero++;

    auto [plan, err] = resource->Diff(state, unknown);
    ASSERT_FALSE(err) << "case " << i << ": " << err.Text();
    const std::string unforced = ForcedChangeWithoutReplacement(plan);
    EXPECT_EQ(unforced, "") << "case " << i << ": a change inside a ForceNew collection updates in place";

    auto [atApply, aerr] = ApplyTimeDiff(*resource, state, plan, known);
    ASSERT_FALSE(aerr) << "case " << i << ": " << aerr.Text();
    if (!atApply.compare) continue;
    compared++;
    core::SameResult same = core::Same(plan, atApply.diff);
    EXPECT_TRUE(same.same) << "case " << i << ": " << same.reason << "\nconfiguration: " << core::GoString(Value(m))
                           << "\nunknown: " << core::GoString(Value(unknown->Config)) << "\nstored:\n" << Dump(state)
                           << "plan: " << core::GoString(plan) << "\nat apply: " << core::GoString(atApply.diff);
    if (!same.same || !unforced.empty()) break;
  }
  std::printf("%d of %d cases had unknown values, %d an unknown number or bool over a stored zero; "
              "%d plans compared at apply\n", withUnknowns, cases, overStoredZero, compared);
  // The cases must reach what they are for: unknown values, among them numbers and bools over
  // stored zeros.
  EXPECT_GE(withUnknowns * 2, cases) << withUnknowns << " of " << cases << " cases had unknown values";
  EXPECT_GE(overStoredZero * 50, cases) << overStoredZero << " of " << cases
                                        << " cases had an unknown number or bool over a stored zero";
  EXPECT_GE(compared * 2, cases) << compared << " of " << cases << " plans were compared";
}

}  // namespace
}  // namespace schema
