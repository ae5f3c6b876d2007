// The engine against a small in-memory provider that records every call: dependency order,
// references resolved with the values known at each step, replacement, failure handling,
// refresh and data sources.

#include "tools/driver/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pluginhost/capture_writer.h"

namespace driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every configured text attribute is stored as is; "parent" forces a new instance.
class FakeProvider final : public core::ResourceProvider {
 public:
  std::vector<std::string> calls;
  std::set<std::string> fail;          // addresses whose apply fails, returning no state
  std::set<std::string> fail_partial;  // ... returning a state beside the error
  std::set<std::string> gone;          // addresses that refresh finds missing
  std::map<std::string, std::string> invalid;  // type -> validation error
  std::function<void()> on_apply;              // runs inside every Apply
  std::function<void(const std::string&)> on_apply_to;  // ... with the address
  std::set<std::string> fail_diff;                     // addresses whose diff fails
  // Keys an update leaves unknown until it is applied, which then keeps their value.
  std::set<std::string> computed_on_update;
  std::function<void(const std::string&)> on_diff;     // runs inside every Diff
  std::set<std::string> fail_refresh;                  // addresses whose read fails
  // Attributes a read finds changed: address -> key -> value now.
  std::map<std::string, std::map<std::string, std::string>> changed_outside;
  std::function<void(const std::string&)> on_refresh;  // runs inside every Refresh
  std::atomic<int> stops = 0;
  std::mutex mu;  // guards calls and the serial: operations may run at once

  base::Result<core::ResourceConfigPtr> Input(const core::UIInputPtr&,
                                              const core::ResourceConfigPtr& c) override {
    return {c, {}};
  }
  core::ValidateResult Validate(const core::ResourceConfigPtr&) override { return {}; }
  core::ValidateResult ValidateResource(const std::string& type,
                                        const core::ResourceConfigPtr&) override {
    core::ValidateResult r;
    if (invalid.count(type)) r.errors.push_back(base::Error::New(invalid[type]));
    r.warnings.push_back("careful with " + type);
    return r;
  }
  base::Error Configure(const core::ResourceConfigPtr&) override { return {}; }
  std::vector<core::ResourceType> Resources() override { return {}; }
  base::Error Stop() override {
    ++stops;
    return {};
  }

  base::Result<core::InstanceStatePtr> Apply(const core::InstanceInfoPtr& info,
                                             const core::InstanceStatePtr& state,
                                             const core::InstanceDiffPtr& diff) override {
    const std::string& a = info->Id;
    if (on_apply) on_apply();
    if (on_apply_to) on_apply_to(a);
    std::lock_guard lock(mu);
    if (diff->Destroy) {
      calls.push_back("destroy " + a);
      if (fail.count(a)) return {state, base::Error::New("cannot destroy")};
      return {nullptr, {}};
    }
    const bool create = core::Empty(state);
    calls.push_back((create ? "create " : "update ") + a);
    auto s = create ? std::make_shared<core::InstanceState>() : state->DeepCopy();
    if (create) s->ID = a + "#" + std::to_string(++serial_);
    s->Attributes["id"] = s->ID;
    for (const auto& [k, d] : diff->Attributes) {
      if (d->NewComputed && !create && computed_on_update.count(k)) continue;
      if (d->NewComputed) return {nullptr, base::Errorf("{} is unknown at apply", k)};
      s->Attributes[k] = d->New;
    }
    if (fail_partial.count(a)) return {s, base::Error::New("half done")};
    if (fail.count(a)) return {nullptr, base::Error::New("refused")};
    return {s, {}};
  }

  base::Result<core::InstanceDiffPtr> Diff(const core::InstanceInfoPtr& info,
                                           const core::InstanceStatePtr& state,
                                           const core::ResourceConfigPtr& config) override {
    if (on_diff) on_diff(info->Id);
    if (fail_diff.count(info->Id)) return {nullptr, base::Errorf("no diff for {}", info->Id)};
    auto d = std::make_shared<core::InstanceDiff>();
    for (const auto& [k, v] : config->Config) {
      if (!v.IsString()) continue;
      std::string old;
      if (state) {
        auto it = state->Attributes.find(k);
        if (it != state->Attributes.end()) old = it->second;
      }
      auto attr = std::make_shared<core::ResourceAttrDiff>();
      attr->Old = old;
      attr->NewComputed = v.AsString() == core::UnknownValue;
      attr->New = attr->NewComputed ? "" : v.AsString();
      if (!attr->NewComputed && old == attr->New) continue;
      attr->RequiresNew = k == "parent";
      d->Attributes[k] = attr;
    }
    if (state && !d->Attributes.empty()) {
      for (const std::string& k : computed_on_update) {
        auto attr = std::make_shared<core::ResourceAttrDiff>();
        attr->NewComputed = true;
        d->Attributes[k] = attr;
      }
    }
    return {d->Attributes.empty() ? nullptr : d, {}};
  }

  base::Result<core::InstanceStatePtr> Refresh(const core::InstanceInfoPtr& info,
                                               const core::InstanceStatePtr& state) override {
    if (on_refresh) on_refresh(info->Id);
    std::lock_guard lock(mu);
    calls.push_back("refresh " + info->Id);
    if (fail_refresh.count(info->Id)) return {nullptr, base::Errorf("cannot read {}", info->Id)};
    if (gone.count(info->Id)) return {nullptr, {}};
    auto changed = changed_outside.find(info->Id);
    if (changed == changed_outside.end()) return {state, {}};
    auto s = state->DeepCopy();
    for (const auto& [k, v] : changed->second) s->Attributes[k] = v;
    return {s, {}};
  }
  base::Result<std::vector<core::InstanceStatePtr>> ImportState(const core::InstanceInfoPtr&,
                                                                const std::string&) override {
    return {{}, base::Error::New("no import")};
  }
  core::ValidateResult ValidateDataSource(const std::string&,
                                          const core::ResourceConfigPtr&) override {
    return {};
  }
  base::Result<core::InstanceDiffPtr> ReadDataDiff(const core::InstanceInfoPtr& info,
                                                   const core::ResourceConfigPtr& config) override {
    auto d = std::make_shared<core::InstanceDiff>();
    auto name = std::make_shared<core::ResourceAttrDiff>();
    name->New = config->Config.at("name").AsString();
    d->Attributes["name"] = name;
    std::lock_guard lock(mu);
    calls.push_back("read-diff " + info->Id);
    return {d, {}};
  }
  base::Result<core::InstanceStatePtr> ReadDataApply(const core::InstanceInfoPtr& info,
                                                     const core::InstanceDiffPtr& diff) override {
    std::lock_guard lock(mu);
    calls.push_back("read " + info->Id);
    auto s = std::make_shared<core::InstanceState>();
    s->ID = "D-" + diff->Attributes.at("name")->New;
    s->Attributes = {{"id", s->ID}, {"name", diff->Attributes.at("name")->New}};
    return {s, {}};
  }
  std::vector<core::DataSource> DataSources() override { return {}; }

 private:
  int serial_ = 0;
};

// Holds the provider's calls for addresses that start with `prefix` until `want` of them
// are inside together, and holds `late` until `early` has been through, so that their
// results come in out of order. Each wait gives up after 5 s, and then no call waits again.
struct Company {
  Company(std::string prefix, int want, std::string late, std::string early)
      : prefix(std::move(prefix)), want(want), late(std::move(late)), early(std::move(early)) {}

  void Enter(const std::string& address) {
    if (address.rfind(prefix, 0) != 0) return;
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    auto wait = [&](auto done) {
      if (!gave_up && !cv.wait_for(lock, std::chrono::seconds(5), done)) gave_up = true;
    };
    wait([&] { return most >= want; });
    if (address == late) wait([&] { return early_done; });
    if (address == early) early_done = true;
    --inside;
    cv.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu);
    most = 0;
    gave_up = early_done = false;
  }

  const std::string prefix;
  const int want;
  const std::string late, early;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;  // most: the most calls inside at once
  bool gave_up = false, early_done = false;
};

class EngineTest : public ::testing::Test {
 protected:
  Config Parse(const std::string& text) {
    auto [c, err] = ParseConfig(text);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // Prepare, plan and apply; the apply's error.
  base::Error Converge(const std::string& text) {
    Config config = Parse(text);
    if (auto err = engine_.Prepare(config)) return err;
    auto [plan, err] = engine_.MakePlan(config, state_);
    if (err) return err;
    plan_text_ = RenderPlan(plan.changes);
    Counts done;
    return engine_.Apply(config, plan, state_, save_, done);
  }

  size_t CallIndex(const std::string& call) const {
    auto it = std::find(provider_.calls.begin(), provider_.calls.end(), call);
    EXPECT_NE(it, provider_.calls.end()) << call << " was not made";
    return static_cast<size_t>(it - provider_.calls.begin());
  }

  std::string Attr(const std::string& address, const std::string& key) const {
    const StoredInstance* i = state_.Find(address);
    if (!i) return "<no instance>";
    auto it = i->state->Attributes.find(key);
    return it == i->state->Attributes.end() ? "<unset>" : it->second;
  }

  FakeProvider provider_;
  std::shared_ptr<pluginhost::CaptureWriter> out_ = std::make_shared<pluginhost::CaptureWriter>();
  std::shared_ptr<pluginhost::CaptureWriter> err_ = std::make_shared<pluginhost::CaptureWriter>();
  Output output_{out_, err_};
  Engine engine_{provider_, output_};
  StateFile state_;
  std::atomic<int> saves_{0};
  RecordFunc save_ = [this](const StateFile&, const std::string&) {
    ++saves_;
    return base::Error();
  };
  std::string plan_text_;
};

constexpr char kChain[] = R"({
  "resource": {
    "set": {"a": {"name": "a"}},
    "log": {"b": {"parent": "${set.a.id}"},
            "c": {"parent": "${log.b.id}", "label": "in-${set.a.name}"}}}})";

TEST_F(EngineTest, CreatesInDependencyOrderWithTheValuesKnownByThen) {
  ASSERT_FALSE(Converge(kChain)) << err_->Text();
  EXPECT_THAT(provider_.calls, ElementsAre("create set.a", "create log.b", "create log.c"));
  EXPECT_THAT(plan_text_, HasSubstr("parent: (known after apply)"));
  EXPECT_THAT(plan_text_, HasSubstr("label:  \"in-a\""));  // known at plan time
  EXPECT_EQ(Attr("log.b", "parent"), state_.Find("set.a")->state->ID);
  EXPECT_EQ(Attr("log.c", "parent"), state_.Find("log.b")->state->ID);
  EXPECT_THAT(state_.Find("log.c")->depends_on, ElementsAre("log.b", "set.a"));
  EXPECT_GE(saves_, 3);  // after every operation
  EXPECT_THAT(err_->Text(), HasSubstr("Warning: log.b: careful with log"));

  provider_.calls.clear();
  ASSERT_FALSE(Converge(kChain));
  EXPECT_EQ(plan_text_, std::string(kNoChanges) + "\n");
  EXPECT_TRUE(provider_.calls.empty());
}

TEST_F(EngineTest, DestroysRemovedInstancesAfterTheirDependents) {
  ASSERT_FALSE(Converge(kChain));
  provider_.calls.clear();
  ASSERT_FALSE(Converge(R"({"resource": {"set": {"z": {"name": "z"}}}})")) << err_->Text();
  EXPECT_THAT(plan_text_, HasSubstr("Changes planned: 1 to create, 0 to update, 3 to delete."));
  EXPECT_THAT(provider_.calls,
              ElementsAre("create set.z", "destroy log.c", "destroy log.b", "destroy set.a"));
  EXPECT_EQ(state_.instances.size(), 1u);
}

TEST_F(EngineTest, ReplacementDestroysBeforeCreatingAndCarriesOnToDependents) {
  ASSERT_FALSE(Converge(kChain));
  provider_.calls.clear();
  const std::string old_b = state_.Find("log.b")->state->ID;
  ASSERT_FALSE(Converge(R"({
    "resource": {
      "set": {"a": {"name": "a"}, "z": {"name": "z"}},
      "log": {"b": {"parent": "${set.z.id}"},
              "c": {"parent": "${log.b.id}", "label": "in-${set.a.name}"}}}})"))
      << err_->Text();
  // b moves to z, so c (whose parent is b's new id) is replaced as well.
  EXPECT_THAT(plan_text_, HasSubstr("Changes planned: 3 to create, 0 to update, 2 to delete."));
  EXPECT_THAT(plan_text_, HasSubstr("# forces replacement"));
  EXPECT_LT(CallIndex("destroy log.c"), CallIndex("destroy log.b"));
  EXPECT_LT(CallIndex("destroy log.b"), CallIndex("create log.b"));
  EXPECT_LT(CallIndex("create set.z"), CallIndex("create log.b"));
  EXPECT_LT(CallIndex("create log.b"), CallIndex("create log.c"));
  EXPECT_NE(state_.Find("log.b")->state->ID, old_b);
  EXPECT_EQ(Attr("log.b", "parent"), state_.Find("set.z")->state->ID);
  EXPECT_EQ(Attr("log.c", "parent"), state_.Find("log.b")->state->ID);
}

TEST_F(EngineTest, AFailureStopsItsDependentsAndKeepsThePartialState) {
  struct Case {
    const char* name;
    std::set<std::string> FakeProvider::*list;
    bool kept;  // the failed instance stays in the state
  };
  const Case cases[] = {{"no state", &FakeProvider::fail, false},
                        {"partial state", &FakeProvider::fail_partial, true}};
  for (const Case& c : cases) {
    FakeProvider provider;
    (provider.*c.list).insert("set.a");
    Engine engine(provider, output_);
    StateFile state;
    Config config = Parse(R"({
      "resource": {"set": {"a": {"name": "a"}, "d": {"name": "d"}},
                   "log": {"b": {"parent": "${set.a.id}"}}}})");
    ASSERT_FALSE(engine.Prepare(config));
    auto [plan, perr] = engine.MakePlan(config, state);
    ASSERT_FALSE(perr) << perr.Text();
    Counts done;
    base::Error err = engine.Apply(config, plan, state, save_, done);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(provider.calls, ElementsAre("create set.a", "create set.d")) << c.name;
    EXPECT_EQ(done.added, 1) << c.name;
    EXPECT_NE(state.Find("set.d"), nullptr) << c.name;
    EXPECT_EQ(state.Find("log.b"), nullptr) << c.name;
    EXPECT_EQ(state.Find("set.a") != nullptr, c.kept) << c.name;
  }
  EXPECT_THAT(out_->Text(), HasSubstr("log.b: skipped, because \"apply set.a\" did not succeed"));
  EXPECT_THAT(err_->Text(), HasSubstr("Error: set.a: half done"));
}

TEST_F(EngineTest, PlanningRefusesCyclesUnknownReferencesAndInvalidBlocks) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {R"({"resource": {"log": {"a": {"parent": "${log.b.id}"}, "b": {"parent": "${log.a.id}"}}}})",
       "dependency cycle: log.a -> log.b -> log.a"},
      {R"({"resource": {"log": {"a": {"parent": "${set.nope.id}"}}}})",
       "log.a: the reference \"${set.nope.id}\" names set.nope, which is not in the configuration"},
      {R"({"resource": {"set": {"a": {"name": "a"}}, "log": {"b": {"parent": "${set.a.nope}"}}}})",
       "log.b: the reference \"${set.a.nope}\": set.a has no attribute \"nope\" (it has: id, "
       "name)"},
      // Planned for creation: neither the state nor the planned change has the attribute.
      {R"({"resource": {"set": {"c": {"name": "c"}}, "log": {"b": {"parent": "${set.c.idd}"}}}})",
       "log.b: the reference \"${set.c.idd}\": set.c has no attribute \"idd\" (it has: id, "
       "name)"},
  };
  for (const Case& c : cases) {
    // The third case needs set.a to exist already, so its attributes are known.
    state_ = StateFile{};
    StoredInstance a{Mode::kManaged, "set", "a", {}, std::make_shared<core::InstanceState>()};
    a.state->ID = "A";
    a.state->Attributes = {{"id", "A"}, {"name", "a"}};
    state_.Put(a);
    Config config = Parse(c.config);
    auto [plan, err] = engine_.MakePlan(config, state_);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text(), c.want);
  }
  EXPECT_TRUE(provider_.calls.empty());

  provider_.invalid["log"] = "parent: bad";
  base::Error err = engine_.Prepare(Parse(R"({"resource": {"log": {"a": {}, "b": {}}}})"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err_->Text(), HasSubstr("Error: log.a: parent: bad"));
  EXPECT_THAT(err_->Text(), HasSubstr("Error: log.b: parent: bad"));
}

TEST_F(EngineTest, DataSourcesAreReadWhenTheirConfigurationIsKnown) {
  ASSERT_FALSE(Converge(R"({
    "data": {"set": {"ops": {"name": "ops"}, "late": {"name": "${set.new.id}"}}},
    "resource": {"set": {"new": {"name": "${data.set.ops.name}-2"}},
                 "log": {"b": {"parent": "${data.set.ops.id}", "label": "${data.set.late.id}"}}}})"))
      << err_->Text();
  // ops is read while planning; late only once set.new exists.
  EXPECT_LT(CallIndex("read data.set.ops"), CallIndex("create set.new"));
  EXPECT_LT(CallIndex("create set.new"), CallIndex("read data.set.late"));
  EXPECT_LT(CallIndex("read data.set.late"), CallIndex("create log.b"));
  EXPECT_THAT(plan_text_, HasSubstr(" <= data.set.late"));
  EXPECT_THAT(plan_text_, HasSubstr("parent: \"D-ops\""));
  EXPECT_EQ(Attr("set.new", "name"), "ops-2");
  EXPECT_EQ(Attr("log.b", "label"), "D-" + state_.Find("set.new")->state->ID);
  EXPECT_NE(state_.Find("data.set.ops"), nullptr);

  // Data sources that leave the configuration leave the state.
  ASSERT_FALSE(Converge(R"({"resource": {}})"));
  EXPECT_TRUE(state_.instances.empty());
}

// An interrupt lets the operation under way finish and be recorded, and starts nothing
// more; only a stop asks the provider to stop as well.
TEST_F(EngineTest, AnInterruptStartsNothingMoreAndOnlyAStopStopsTheProvider) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> act;
    int stops;
  } cases[] = {
      {"interrupt", [](Engine& e) { e.Interrupt(); }, 0},
      {"stop", [](Engine& e) { e.Stop(); }, 1},
  };
  for (const Case& c : cases) {
    FakeProvider provider;
    Engine engine(provider, output_);
    StateFile state;
    std::vector<std::string> recorded;
    provider.on_apply = [&] { c.act(engine); };
    Config config = Parse(kChain);
    ASSERT_FALSE(engine.Prepare(config)) << c.name;
    auto [plan, perr] = engine.MakePlan(config, state);
    ASSERT_FALSE(perr) << c.name;
    Counts done;
    base::Error err = engine.Apply(config, plan, state,
                                   [&](const StateFile&, const std::string& address) {
                                     recorded.push_back(address);
                                     return base::Error();
                                   },
                                   done);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(provider.stops, c.stops) << c.name;
    EXPECT_THAT(provider.calls, ElementsAre("create set.a")) << c.name;
    EXPECT_NE(state.Find("set.a"), nullptr) << c.name;  // the operation under way finished
    EXPECT_THAT(recorded, ElementsAre("set.a")) << c.name;
  }
  EXPECT_THAT(err_->Text(), HasSubstr("2 operations not started: interrupted"));
}

// A failed record starts nothing more; the apply ends with that error.
TEST_F(EngineTest, AFailedRecordStartsNothingMore) {
  save_ = [](const StateFile&, const std::string& address) {
    return base::Errorf("disk full while recording {}", address);
  };
  base::Error err = Converge(kChain);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("disk full while recording set.a"));
  EXPECT_THAT(provider_.calls, ElementsAre("create set.a"));
  EXPECT_NE(state_.Find("set.a"), nullptr);  // kept in memory for the final save
}

// Operations that do not depend on each other run at once, up to the parallelism, each only
// after what it needs; destruction runs the other way round. A long operation is reported
// at every progress interval.
TEST_F(EngineTest, IndependentOperationsRunAtOnceInDependencyOrder) {
  constexpr int kAtOnce = 3;
  std::string logs;
  for (int i = 1; i <= 6; ++i) {
    logs += fmt::format(R"({}"l{}": {{"parent": "${{set.a.id}}"}})", i > 1 ? ", " : "", i);
  }
  const std::string config_text = R"({"resource": {"set": {"a": {"name": "a"}}, "log": {)" + logs + "}}}";
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  // The first logs wait until kAtOnce operations have been inside the provider together;
  // l1 also waits until it has been reported as still running.
  provider_.on_apply_to = [&](const std::string& address) {
    if (address.rfind("log.", 0) != 0) return;
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= kAtOnce; }))
        << address << " never had company";
    lock.unlock();
    if (address == "log.l1") {
      for (int i = 0; i < 2000 && out_->Text().find("log.l1: still ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    lock.lock();
    --inside;
  };
  engine_.SetParallelism(kAtOnce);
  engine_.SetProgressInterval(std::chrono::milliseconds(10));
  ASSERT_FALSE(Converge(config_text)) << err_->Text();
  EXPECT_EQ(most, kAtOnce);
  EXPECT_EQ(state_.instances.size(), 7u);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_LT(CallIndex("create set.a"), CallIndex(fmt::format("create log.l{}", i)));
  }
  EXPECT_THAT(out_->Text(), HasSubstr("log.l1: still creating\u2026 "));

  auto [plan, perr] = engine_.MakeDestroyPlan(state_);
  ASSERT_FALSE(perr);
  provider_.calls.clear();
  Counts done;
  ASSERT_FALSE(engine_.Apply(Parse(R"({"resource": {}})"), plan, state_, save_, done));
  EXPECT_EQ(done.destroyed, 7);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_GT(CallIndex("destroy set.a"), CallIndex(fmt::format("destroy log.l{}", i)));
  }
  EXPECT_TRUE(state_.instances.empty());
}

// The plan's diffs go out up to the parallelism at once, each once what it refers to is
// planned; the plan, and the error when diffs fail, are those of one diff at a time.
TEST_F(EngineTest, APlanMadeAtOnceIsThePlanMadeOneAtATime) {
  const std::string config_text = R"({
    "data": {"set": {"ops": {"name": "ops"}}},
    "resource": {
      "set": {"a": {"name": "a"}, "n": {"name": "n"}},
      "log": {"l1": {"parent": "${set.a.id}"}, "l2": {"parent": "${set.a.id}"},
              "l3": {"parent": "${set.a.id}", "label": "${data.set.ops.id}"},
              "l4": {"parent": "${set.a.id}"},
              "c": {"parent": "${log.l1.id}", "label": "in-${set.n.name}"}}}})";
  StoredInstance a{Mode::kManaged, "set", "a", {}, std::make_shared<core::InstanceState>()};
  a.state->ID = "A";
  a.state->Attributes = {{"id", "A"}, {"name", "old"}};
  StoredInstance gone{Mode::kManaged, "log", "removed", {"set.a"},
                      std::make_shared<core::InstanceState>()};
  gone.state->ID = "R";
  state_.Put(a);
  state_.Put(gone);
  const Config config = Parse(config_text);

  // The four logs under set.a wait in their diffs until all four are in together; log.l2
  // also waits for log.l4's diff, so that a failing l4 fails first.
  Company company("log.l", 4, "log.l2", "log.l4");

  struct Outcome {
    std::string plan, values, error;
  };
  auto plan_with = [&](int parallelism, const std::set<std::string>& failing) {
    FakeProvider provider;
    provider.fail_diff = failing;
    if (parallelism > 1) {
      provider.on_diff = [&company](const std::string& a) { company.Enter(a); };
    }
    Engine engine(provider, output_);
    engine.SetParallelism(parallelism);
    auto [plan, err] = engine.MakePlan(config, state_);
    Outcome o;
    o.error = err.Text();
    o.plan = RenderPlanJson(plan.changes);
    for (const auto& [address, v] : plan.values) {
      o.values += fmt::format("{} {} {} {} {}:", address, v.exists, v.changing, v.id_unknown, v.id);
      for (const auto& [k, val] : v.attributes) o.values += fmt::format(" {}={}", k, val);
      o.values += "\n";
    }
    return o;
  };
  for (const std::set<std::string>& failing :
       {std::set<std::string>{}, std::set<std::string>{"log.l2", "log.l4"}}) {
    company.Reset();
    const Outcome serial = plan_with(1, failing);
    const Outcome parallel = plan_with(10, failing);
    EXPECT_EQ(parallel.error, serial.error);
    EXPECT_EQ(parallel.plan, serial.plan);
    EXPECT_EQ(parallel.values, serial.values);
    EXPECT_EQ(company.most, 4) << "the diffs were made one at a time";
    if (failing.empty()) {
      EXPECT_EQ(serial.error, "");
      EXPECT_THAT(serial.plan, HasSubstr(R"({"action":"delete","address":"log.removed")"));
      EXPECT_THAT(serial.values, HasSubstr("log.c true true true :"));
    } else {
      EXPECT_EQ(serial.error, "log.l2: no diff for log.l2");
    }
  }
}

// An update planned only because a value it refers to was not known yet, which turns out at
// apply as it was stored, has nothing to change: the apply's diff is none, and the update is
// left out rather than taken for a different change.
TEST_F(EngineTest, AnUpdateWhoseUnknownValuesTurnOutAsStoredChangesNothing) {
  StoredInstance a{Mode::kManaged, "set", "a", {}, std::make_shared<core::InstanceState>()};
  a.state->ID = "A";
  a.state->Attributes = {{"id", "A"}, {"name", "a"}, {"version", "1"}};
  StoredInstance b{Mode::kManaged, "log", "b", {"set.a"}, std::make_shared<core::InstanceState>()};
  b.state->ID = "B";
  b.state->Attributes = {{"id", "B"}, {"parent", "A"}, {"v", "1"}};
  state_.Put(a);
  state_.Put(b);
  provider_.computed_on_update = {"version"};
  ASSERT_FALSE(Converge(R"({"resource": {"set": {"a": {"name": "a2"}},
    "log": {"b": {"parent": "${set.a.id}", "v": "${set.a.version}"}}}})"))
      << err_->Text();
  EXPECT_THAT(plan_text_, HasSubstr("Changes planned: 0 to create, 2 to update, 0 to delete."));
  EXPECT_THAT(provider_.calls, ElementsAre("update set.a"));
  EXPECT_EQ(Attr("set.a", "name"), "a2");
  EXPECT_EQ(Attr("log.b", "v"), "1");
  EXPECT_THAT(out_->Text(), HasSubstr("log.b: nothing to change"));
  EXPECT_EQ(saves_, 2);  // both recorded
}

TEST_F(EngineTest, RefreshDropsInstancesThatAreGone) {
  ASSERT_FALSE(Converge(kChain));
  provider_.gone = {"log.c"};
  ASSERT_FALSE(engine_.Refresh(state_, save_));
  EXPECT_EQ(state_.Find("log.c"), nullptr);
  EXPECT_NE(state_.Find("log.b"), nullptr);
  EXPECT_THAT(out_->Text(), HasSubstr("log.c: no longer exists; removed from the state"));
  EXPECT_THAT(out_->Text(), HasSubstr("Refresh complete! Resources: 2 refreshed, 1 removed."));
}

// The refresh command reads up to the parallelism at once, and its output, its error, the
// state it leaves and what it records (and in which order) are those of one read at a time.
TEST_F(EngineTest, ARefreshReadAtOnceIsTheRefreshReadOneAtATime) {
  StateFile stored;
  auto put = [&stored](Mode mode, const std::string& type, const std::string& name) {
    StoredInstance inst{mode, type, name, {}, std::make_shared<core::InstanceState>()};
    inst.state->ID = name + "-id";
    inst.state->Attributes = {{"id", inst.state->ID}, {"name", name}};
    if (type == "log") inst.depends_on = {"set.a"};
    stored.Put(std::move(inst));
  };
  put(Mode::kManaged, "set", "a");
  for (const char* name : {"l1", "l2", "l3", "l4", "l5", "l6"}) put(Mode::kManaged, "log", name);
  put(Mode::kData, "set", "ops");  // not read again

  // The logs wait in their reads until four are in together; log.l2 also waits until the
  // later log.l4 has been read, so that its result comes in out of order.
  Company company("log.", 4, "log.l2", "log.l4");

  struct Outcome {
    std::string out, err, error, state, records;
  };
  auto refresh_with = [&](int parallelism, const std::set<std::string>& failing_records) {
    FakeProvider provider;
    provider.gone = {"log.l3"};
    provider.fail_refresh = {"log.l5"};
    provider.changed_outside = {{"log.l2", {{"name", "renamed"}}}, {"set.a", {{"name", "a2"}}}};
    if (parallelism > 1) {
      provider.on_refresh = [&company](const std::string& a) { company.Enter(a); };
    }
    auto out = std::make_shared<pluginhost::CaptureWriter>();
    auto err = std::make_shared<pluginhost::CaptureWriter>();
    Output output(out, err);
    Engine engine(provider, output);
    engine.SetParallelism(parallelism);
    StateFile state = stored;
    Outcome o;
    RecordFunc record = [&](const StateFile& s, const std::string& address) {
      o.records += JournalEntry(s, address) + "\n";
      if (failing_records.count(address)) return base::Errorf("cannot record {}", address);
      return base::Error();
    };
    o.error = engine.Refresh(state, record).Text();
    o.out = out->Text();
    o.err = err->Text();
    o.state = StateText(state).value;
    return o;
  };
  for (const std::set<std::string>& failing_records :
       {std::set<std::string>{}, std::set<std::string>{"log.l4"}}) {
    company.Reset();
    const Outcome serial = refresh_with(1, failing_records);
    const Outcome parallel = refresh_with(10, failing_records);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.err, serial.err);
    EXPECT_EQ(parallel.error, serial.error);
    EXPECT_EQ(parallel.state, serial.state);
    EXPECT_EQ(parallel.records, serial.records);
    EXPECT_EQ(company.most, 4) << "the reads were made one at a time";
    if (failing_records.empty()) {
      EXPECT_EQ(serial.out,
                "log.l1: refreshed (id=l1-id)\n"
                "log.l2: refreshed (id=l2-id)\n"
                "log.l3: no longer exists; removed from the state\n"
                "log.l4: refreshed (id=l4-id)\n"
                "log.l6: refreshed (id=l6-id)\n"
                "set.a: refreshed (id=a-id)\n");
      EXPECT_THAT(serial.err, HasSubstr("log.l5: cannot read log.l5"));
      EXPECT_EQ(serial.error, "refresh failed for 1 instances");
      EXPECT_THAT(serial.state, HasSubstr(R"("name": "renamed")"));
      EXPECT_THAT(serial.state, ::testing::Not(HasSubstr("l3-id")));
      EXPECT_THAT(serial.state, HasSubstr("ops-id"));
      EXPECT_THAT(serial.records, HasSubstr(R"({"remove":"log.l3"})"));
    } else {
      // The failed record ends the run there: nothing after log.l4 is taken in.
      EXPECT_EQ(serial.error, "cannot record log.l4");
      EXPECT_THAT(serial.out, ::testing::EndsWith("log.l4: refreshed (id=l4-id)\n"));
      EXPECT_THAT(serial.state, HasSubstr(R"("name": "a")"));
    }
  }
}

// A refresh limited by --target reads the named objects and what they depend on, nothing
// else; a target the state does not hold is refused before anything is read.
TEST_F(EngineTest, ARefreshWithTargetsReadsOnlyThemAndWhatTheyNeed) {
  StateFile stored;
  auto put = [&stored](const std::string& type, const std::string& name, std::string needs) {
    StoredInstance inst{Mode::kManaged, type, name, {}, std::make_shared<core::InstanceState>()};
    inst.state->ID = name + "-id";
    inst.state->Attributes = {{"id", inst.state->ID}, {"name", name}};
    if (!needs.empty()) inst.depends_on = {needs};
    stored.Put(std::move(inst));
  };
  put("set", "a", "");
  put("set", "b", "");
  put("log", "l1", "set.a");
  put("log", "l2", "set.b");

  struct Case {
    std::vector<std::string> targets;
    std::string out;    // what is printed, in the state's order
    std::string error;  // of the refresh
  };
  const Case cases[] = {
      {{"log.l1"}, "log.l1: refreshed (id=l1-id)\nset.a: refreshed (id=a-id)\n", ""},
      {{"set.b", "log.l1"},
       "log.l1: refreshed (id=l1-id)\nset.a: refreshed (id=a-id)\nset.b: refreshed (id=b-id)\n", ""},
      {{"log.nope"}, "", "--target log.nope: there is no such resource in the state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    FakeProvider provider;
    std::vector<std::string> read;
    std::mutex mu;
    provider.on_refresh = [&](const std::string& a) {
      std::lock_guard<std::mutex> lock(mu);
      read.push_back(a);
    };
    auto out = std::make_shared<pluginhost::CaptureWriter>();
    auto err = std::make_shared<pluginhost::CaptureWriter>();
    Output output(out, err);
    Engine engine(provider, output);
    StateFile state = stored;
    base::Error e = engine.Refresh(state, [](const StateFile&, const std::string&) {
      return base::Error();
    }, c.targets);
    EXPECT_EQ(e.Text(), c.error);
    if (c.error.empty()) {
      EXPECT_THAT(out->Text(), ::testing::StartsWith(c.out));
    }
    std::string names;
    for (const std::string& a : read) names += a + " ";
    EXPECT_EQ(read.size(), static_cast<size_t>(std::count(c.out.begin(), c.out.end(), '\n')))
        << "read: " << names;
    EXPECT_EQ(StateText(state).value, StateText(stored).value);
  }
}

// An interrupt during a refresh read at once starts no further read; what was read by then
// is taken in, printed and recorded, and the run ends as interrupted.
TEST_F(EngineTest, AnInterruptedRefreshStartsNoFurtherRead) {
  for (const char* name : {"l1", "l2", "l3", "l4"}) {
    StoredInstance inst{Mode::kManaged, "log", name, {}, std::make_shared<core::InstanceState>()};
    inst.state->ID = std::string(name) + "-id";
    state_.Put(std::move(inst));
  }
  // log.l1 is still being read when log.l2's read brings the interrupt.
  provider_.on_refresh = [this](const std::string& address) {
    if (address == "log.l2") engine_.Interrupt();
    for (int i = 0; address == "log.l1" && !engine_.interrupted() && i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  engine_.SetParallelism(2);
  const base::Error err = engine_.Refresh(state_, save_);
  EXPECT_EQ(err.Text(), "interrupted");
  EXPECT_THAT(provider_.calls, ::testing::UnorderedElementsAre("refresh log.l1", "refresh log.l2"));
  EXPECT_EQ(out_->Text(), "log.l1: refreshed (id=l1-id)\nlog.l2: refreshed (id=l2-id)\n");
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(state_.instances.size(), 4u);
}

}  // namespace
}  // namespace driver
