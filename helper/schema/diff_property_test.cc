// Property: for any configuration without unknown values, planning from any stored state,
// applying the plan, and planning again gives no change. Configurations and states are drawn
// from a seeded generator over the test provider's schema, so every run checks the same cases.

#include <gtest/gtest.h>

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

  bool Chance(int percent) { return Int(0, 99) < percent; }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }

  Value Primitive(ValueType t) {
    switch (static_cast<int>(t)) {
      case TypeBool:
        return Pick(std::vector<Value>{true, false, "true", "false", "1", "0"});
      case TypeInt: {
        const int n = Int(-5, 2000);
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

TEST(SchemaDiffPropertyTest, PlanAfterApplyIsEmpty) {
  const auto resource = ThingResource();
  ConfigGen gen(20261220);
  for (int i = 0; i < 400; i++) {
    // A stored state reached by applying an earlier configuration.
    std::shared_ptr<core::InstanceState> state;
    if (gen.Chance(85)) {
      auto first = ConfigOf(gen.Object(resource->Schema));
      auto [d0, err0] = resource->Diff(nullptr, first);
      ASSERT_FALSE(err0) << "case " << i << ": " << err0.Text();
      state = Applied(nullptr, d0);
      state->Tainted = gen.Chance(10);
    }

    Map m = gen.Object(resource->Schema);
    if (gen.Chance(20)) m["timeouts"] = List{Map{{"create", "5m"}}};
    auto config = ConfigOf(m);

    auto [plan, err] = resource->Diff(state, config);
    ASSERT_FALSE(err) << "case " << i << ": " << err.Text();
    auto applied = Applied(state, plan);

    auto [again, err2] = resource->Diff(applied, config);
    ASSERT_FALSE(err2) << "case " << i << ": " << err2.Text();
    EXPECT_EQ(again, nullptr) << "case " << i << "\nconfiguration: " << core::GoString(Value(m))
                              << "\nstored:\n" << Dump(state) << "plan: " << core::GoString(plan)
                              << "\napplied:\n" << Dump(applied) << "second plan: " << core::GoString(again);
    if (again) break;
  }
}

}  // namespace
}  // namespace schema
