#include "tools/driver/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cctype>
#include <set>

#include "base/format.h"
#include "base/thread.h"
#include "core/instance.h"
#include "core/resource_config.h"

namespace driver {
namespace {

core::InstanceInfoPtr InfoFor(Mode mode, const std::string& type, const std::string& name) {
  auto info = std::make_shared<core::InstanceInfo>();
  info->Id = AddressOf(mode, type, name);
  info->ModulePath = {"root"};
  info->Type = type;
  return info;
}

core::ResourceConfigPtr ConfigFor(const core::Map& raw, Resolved resolved) {
  auto c = std::make_shared<core::ResourceConfig>();
  c->Raw = raw;
  c->Config = std::move(resolved.config);
  c->ComputedKeys = std::move(resolved.computed_keys);
  return c;
}

RefLookup LookupIn(const std::map<std::string, PlannedValues>& values) {
  return [&values](const Reference& ref) -> base::Result<RefValue> {
    auto it = values.find(ref.address);
    if (it == values.end()) {
      return {{}, base::Errorf("the reference \"{}\": {} has no value yet", ref.text, ref.address)};
    }
    const PlannedValues& v = it->second;
    if (v.all_unknown) return {{"", true}, {}};
    if (!v.exists) {
      return {{}, base::Errorf("the reference \"{}\": {} found no object", ref.text, ref.address)};
    }
    if (ref.attribute == "id") return {{v.id_unknown ? "" : v.id, v.id_unknown}, {}};
    auto a = v.attributes.find(ref.attribute);
    if (a == v.attributes.end()) {
      // Neither the stored state nor the planned change has it: it will not be there after
      // the apply either.
      std::set<std::string> names = {"id"};
      for (const auto& [key, value] : v.attributes) names.insert(key.substr(0, key.find('.')));
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
      return {{}, base::Errorf("the reference \"{}\": {} has no attribute \"{}\" (it has: {})",
                               ref.text, ref.address, ref.attribute, list)};
    }
    if (a->second == core::UnknownValue) return {{"", true}, {}};
    return {{a->second, false}, {}};
  };
}

PlannedValues KnownValues(const core::InstanceStatePtr& s) {
  PlannedValues v;
  v.exists = s && !s->ID.empty();
  if (v.exists) {
    v.id = s->ID;
    v.attributes = s->Attributes;
  }
  return v;
}

// Every reference stands as unknown: validation sees the configuration as written.
Resolved AllUnknown(const core::Map& attributes, base::Error& err) {
  auto [r, rerr] = Resolve(attributes, [](const Reference&) -> base::Result<RefValue> {
    return {{"", true}, {}};
  });
  err = rerr;
  return r;
}

// The configuration's blocks by address.
std::map<std::string, const Block*> BlockIndex(const Config& config) {
  std::map<std::string, const Block*> index;
  for (const Block& b : config.blocks) index.emplace(b.Address(), &b);
  return index;
}

// Which steps of a run wait for which: step i waits for the steps named in deps(i) (names
// that are no step's are left out). Ready holds the steps free to start, lowest position
// first; End(i) frees the steps that waited only for i.
struct Waits {
  std::vector<size_t> waiting;               // by position: steps not yet ended it waits for
  std::vector<std::vector<size_t>> releases;  // by position: the steps that wait for it
  std::set<size_t> ready;

  Waits(const std::vector<std::string>& names,
        const std::function<const std::set<std::string>*(size_t)>& deps)
      : waiting(names.size(), 0), releases(names.size()) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::set<std::string>* d = deps(i);
      for (const std::string& name : d ? *d : std::set<std::string>{}) {
        auto it = index.find(name);
        if (it == index.end()) continue;
        ++waiting[i];
        releases[it->second].push_back(i);
      }
      if (waiting[i] == 0) ready.insert(i);
    }
  }
  void End(size_t i) {
    for (size_t next : releases[i]) {
      if (--waiting[next] == 0) ready.insert(next);
    }
  }
};

// Runs `work` on up to threads - 1 more threads at once (as many as can start) and `here`
// (work itself when null) on this thread, and returns once every one of them has.
void RunOnThreads(size_t threads, const std::function<void()>& work,
                  const std::function<void()>& here = nullptr) {
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    auto [thread, terr] = base::StartThread(work);
    if (terr) break;  // fewer at once, or this thread alone
    helpers.push_back(std::move(thread));
  }
  here ? here() : work();
  for (std::thread& t : helpers) t.join();
}

// Runs step(i) for each position i of `order`, a topological order of `graph`, on up to
// `parallelism` threads: a step starts once the steps of the nodes it depends on have ended,
// the lowest position first, so that on one thread the steps run in `order`. A step that
// fails (returns false) ends the run as it would end one step at a time: the steps after it
// in `order` do not start (what depends on it is among them), the ones before it still run.
// The position of the first step that failed in `order`; order.size() when none did.
size_t RunInOrder(const std::vector<std::string>& order, const Graph& graph, int parallelism,
                  const std::function<bool(size_t)>& step) {
  const size_t total = order.size();
  Waits waits(order, [&](size_t i) -> const std::set<std::string>* {
    auto deps = graph.find(order[i]);
    return deps == graph.end() ? nullptr : &deps->second;
  });
  std::set<size_t>& ready = waits.ready;
  size_t ended = 0, first_failed = total;
  std::mutex mu;
  std::condition_variable changed;
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return !ready.empty() || ended == total; });
      if (ready.empty()) return;
      const size_t i = *ready.begin();
      ready.erase(ready.begin());
      if (i < first_failed) {
        lock.unlock();
        const bool ok = step(i);
        lock.lock();
        if (!ok) first_failed = std::min(first_failed, i);
      }
      ++ended;
      waits.End(i);
      changed.notify_all();
    }
  };
  RunOnThreads(std::min<size_t>(static_cast<size_t>(std::max(parallelism, 1)), total), work);
  return first_failed;
}

// Runs read(i) for i = 0 .. count - 1, up to `parallelism` at once, and hands each result to
// take(i) on this thread, in order, as soon as it and every one before it are read; take
// returns false to stop there. A read starts only while may_start() holds and take has not
// stopped; reads already under way are waited for. How many results were taken: count unless
// take stopped or may_start() ended the reads early. With a parallelism of 1 this is read(0),
// take(0), read(1), take(1), ...
template <typename Result>
size_t ReadInOrder(size_t count, int parallelism, const std::function<bool()>& may_start,
                   const std::function<Result(size_t)>& read,
                   const std::function<bool(size_t, Result&)>& take) {
  std::vector<Result> results(count);
  std::vector<bool> read_done(count, false);
  size_t next = 0, taken = 0;
  bool stopped = false;
  std::mutex mu;
  std::condition_variable changed;
  // Starts the next read, if one may start, and returns once it is done (mu held).
  auto read_next = [&](std::unique_lock<std::mutex>& lock) {
    if (stopped || next == count || !may_start()) return false;
    const size_t i = next++;
    lock.unlock();
    Result r = read(i);
    lock.lock();
    results[i] = std::move(r);
    read_done[i] = true;
    changed.notify_all();
    return true;
  };
  auto reader = [&] {
    std::unique_lock lock(mu);
    while (read_next(lock)) {
    }
  };
  // This thread takes the results in order and reads too while the next one is not in.
  auto taker = [&] {
    std::unique_lock lock(mu);
    while (taken < count) {
      if (read_done[taken]) {
        Result r = std::move(results[taken]);
        lock.unlock();
        const bool go_on = take(taken, r);
        lock.lock();
        if (!go_on) break;
        ++taken;
      } else if (!read_next(lock)) {
        if (taken == next) break;  // no read under way for it, and none will start
        changed.wait(lock);
      }
    }
    stopped = true;
  };
  RunOnThreads(std::min<size_t>(static_cast<size_t>(std::max(parallelism, 1)), count), reader,
               taker);
  return taken;
}

std::string OpName(const char* kind, const std::string& address) {
  return fmt::format("{} {}", kind, address);
}

}  // namespace

struct Engine::Operation {
  enum Kind { kDestroy, kApply, kRead } kind;
  std::string address;
  std::set<std::string> after;     // names of the operations that must succeed first
  std::set<std::string> wait_for;  // names of the operations that must end first (a superset)
  std::string Name() const {
    return OpName(kind == kDestroy ? "destroy" : kind == kApply ? "apply" : "read", address);
  }
};

// An object that is missing when it is changed or destroyed was most likely deleted outside
// the driver, after the state last saw it.
std::string Engine::NotFoundHint(const Operation& op, const base::Error& err) {
  if (op.kind == Operation::kRead) return "";
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.find("not found") == std::string::npos) return "";
  return " (it may have been deleted outside le-host: plan again without --refresh=false, or "
         "run le-host refresh, to bring the state up to date)";
}

const PlannedChange* Plan::Find(const std::string& address) const {
  auto it = std::lower_bound(changes.begin(), changes.end(), address,
                             [](const PlannedChange& c, const std::string& a) { return c.address < a; });
  return it != changes.end() && it->address == address ? &*it : nullptr;
}

void Engine::Interrupt() { interrupted_ = true; }

void Engine::Stop() {
  interrupted_ = true;
  provider_.Stop();
}

base::Error Engine::Prepare(const Config& config) {
  auto settings = std::make_shared<core::ResourceConfig>();
  settings->Raw = config.provider;
  settings->Config = config.provider;
  for (const auto& [key, value] : config.provider) {
    if (!value.IsString()) continue;
    auto [refs, err] = ReferencesIn(value.AsString());
    if (err || !refs.empty()) {
      return base::Errorf("provider: the setting \"{}\" cannot hold a reference", key);
    }
  }

  if (input_) {
    auto [asked, ierr] = provider_.Input(input_, settings);
    if (ierr) return base::Errorf("provider: asking for its settings: {}", ierr.Text());
    if (asked) settings = asked;
  }

  int errors = 0;
  auto report = [&](const std::string& where, const core::ValidateResult& r) {
    for (const std::string& w : r.warnings) out_.PrintWarning(Located(where, w));
    for (const base::Error& e : r.errors) out_.PrintError(Located(where, e.Text()));
    errors += static_cast<int>(r.errors.size());
  };
  report("provider", provider_.Validate(settings));
  if (errors > 0) return base::Error::New("the provider's settings are not valid");
  if (auto err = provider_.Configure(settings)) {
    return base::Errorf("configuring the provider: {}", err.Text());
  }
  for (const Block& b : config.blocks) {
    base::Error err;
    Resolved r = AllUnknown(b.attributes, err);
    if (err) return base::Errorf("{}: {}", b.Address(), err.Text());
    auto c = ConfigFor(b.attributes, std::move(r));
    report(b.Address(), b.mode == Mode::kData ? provider_.ValidateDataSource(b.type, c)
                                              : provider_.ValidateResource(b.type, c));
  }
  if (errors > 0) return base::Error::New("the configuration is not valid");
  return {};
}

base::Result<Plan> Engine::MakePlan(const Config& config, const StateFile& state) {
  Plan plan;
  auto [graph, gerr] = BlockDependencies(config.blocks);
  if (gerr) return {{}, gerr};
  // Not a structured binding: the planning steps capture it.
  base::Result<std::vector<std::string>> sorted = TopologicalOrder(graph);
  if (sorted.err) return {{}, sorted.err};
  const std::vector<std::string>& order = sorted.value;
  plan.dependencies = std::move(graph);

  // The blocks are planned in dependency order, up to the parallelism at once; each one's
  // change and error are kept by its position, so the plan, and the error when planning
  // fails, are those of planning one block at a time.
  const auto blocks = BlockIndex(config);
  std::vector<PlannedChange> changes(order.size());
  std::vector<base::Error> errors(order.size());
  std::mutex mu;  // guards plan.values and plan.data_read
  auto plan_block = [&](size_t i) -> base::Error {
    const std::string& address = order[i];
    const Block& b = *blocks.at(address);
    std::unique_lock lock(mu);
    auto [resolved, rerr] = Resolve(b.attributes, LookupIn(plan.values));
    lock.unlock();
    if (rerr) return rerr;
    const bool known = resolved.computed_keys.empty();
    auto c = ConfigFor(b.attributes, std::move(resolved));
    auto info = InfoFor(b.mode, b.type, b.name);
    PlannedChange& change = changes[i];
    change.address = address;

    if (b.mode == Mode::kData) {
      if (!known) {
        change.action = Action::kRead;
        lock.lock();
        plan.values[address].all_unknown = true;
        return {};
      }
      auto [diff, derr] = provider_.ReadDataDiff(info, c);
      if (derr) return derr;
      auto [s, aerr] = provider_.ReadDataApply(info, diff);
      if (aerr) return aerr;
      lock.lock();
      plan.data_read[address] = s;
      plan.values[address] = KnownValues(s);
      return {};
    }

    const StoredInstance* stored = state.Find(address);
    core::InstanceStatePtr prior = stored ? stored->state : nullptr;
    auto [diff, derr] = provider_.Diff(info, prior, c);
    if (derr) return derr;
    if (core::Empty(prior)) {
      change.action = Action::kCreate;
      if (!diff) diff = std::make_shared<core::InstanceDiff>();
    } else if (core::Empty(diff)) {
      change.action = Action::kNoop;
    } else {
      change.action = core::RequiresNew(diff) ? Action::kReplace : Action::kUpdate;
      change.id = prior->ID;
    }
    PlannedValues v;
    v.exists = true;
    v.changing = change.action != Action::kNoop;
    v.id_unknown = change.action == Action::kCreate || change.action == Action::kReplace;
    v.id = v.id_unknown ? "" : prior->ID;
    v.attributes = core::MergeDiff(change.action == Action::kReplace ? nullptr : prior, diff)->Attributes;
    change.diff = std::move(diff);
    lock.lock();
    plan.values[address] = std::move(v);
    return {};
  };
  const size_t failed = RunInOrder(order, plan.dependencies, parallelism_, [&](size_t i) {
    errors[i] = plan_block(i);
    return !errors[i];
  });
  if (failed < order.size()) {
    return {{}, base::Errorf("{}: {}", order[failed], errors[failed].Text())};
  }
  plan.changes = std::move(changes);

  for (const auto& [address, inst] : state.instances) {
    if (inst.mode != Mode::kManaged || plan.dependencies.count(address)) continue;
    PlannedChange change;
    change.address = inst.Address();
    change.action = Action::kDestroy;
    change.id = inst.state->ID;
    plan.changes.push_back(std::move(change));
  }
  std::sort(plan.changes.begin(), plan.changes.end(),
            [](const PlannedChange& a, const PlannedChange& b) { return a.address < b.address; });
  return {std::move(plan), {}};
}

base::Result<Plan> Engine::MakeDestroyPlan(const StateFile& state) {
  Plan plan;
  for (const auto& [address, inst] : state.instances) {
    if (inst.mode != Mode::kManaged) continue;
    PlannedChange change;
    change.address = inst.Address();
    change.action = Action::kDestroy;
    change.id = inst.state->ID;
    plan.changes.push_back(std::move(change));
  }
  return {std::move(plan), {}};
}

base::Result<std::vector<Engine::Operation>> Engine::Schedule(const Plan& plan,
                                                              const StateFile& state) {
  std::map<std::string, Operation> ops;
  for (const PlannedChange& c : plan.changes) {
    if (c.action == Action::kDestroy || c.action == Action::kReplace) {
      Operation op{Operation::kDestroy, c.address, {}, {}};
      ops.emplace(op.Name(), op);
    }
    if (c.action == Action::kCreate || c.action == Action::kUpdate ||
        c.action == Action::kReplace) {
      Operation op{Operation::kApply, c.address, {}, {}};
      if (c.action == Action::kReplace) op.after.insert(OpName("destroy", c.address));
      ops.emplace(op.Name(), op);
    }
    if (c.action == Action::kRead) {
      Operation op{Operation::kRead, c.address, {}, {}};
      ops.emplace(op.Name(), op);
    }
  }
  auto has = [&](const std::string& name) { return ops.count(name) > 0; };

  // Firm order: what an instance refers to is applied first; what referred to an instance
  // is destroyed first. Soft order: a removed instance is destroyed only after the instances
  // that referred to it have been changed, unless that contradicts the firm order.
  // Which stored instances referred to each address when they were last applied.
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& [address, inst] : state.instances) {
    for (const std::string& d : inst.depends_on) dependents[d].push_back(address);
  }
  Graph firm, soft;
  for (auto& [name, op] : ops) {
    firm[name] = op.after;
    soft[name];
    if (op.kind != Operation::kDestroy) {
      auto deps = plan.dependencies.find(op.address);
      if (deps == plan.dependencies.end()) continue;
      for (const std::string& d : deps->second) {
        for (const char* kind : {"apply", "read"}) {
          if (has(OpName(kind, d))) firm[name].insert(OpName(kind, d));
        }
      }
      continue;
    }
    const bool removed = plan.dependencies.count(op.address) == 0;
    auto referrers = dependents.find(op.address);
    if (referrers == dependents.end()) continue;
    for (const std::string& other : referrers->second) {
      if (has(OpName("destroy", other))) firm[name].insert(OpName("destroy", other));
      if (removed && has(OpName("apply", other))) soft[name].insert(OpName("apply", other));
    }
  }
  Graph both = firm;
  for (const auto& [name, deps] : soft) both[name].insert(deps.begin(), deps.end());
  base::Result<std::vector<std::string>> sorted = TopologicalOrder(both);
  const bool soft_holds = !sorted.err;
  if (sorted.err) sorted = TopologicalOrder(firm);
  if (sorted.err) return {{}, sorted.err};
  const std::vector<std::string>& order = sorted.value;

  std::vector<Operation> out;
  for (const std::string& name : order) {
    Operation op = ops.at(name);
    op.after = firm.at(name);
    op.wait_for = soft_holds ? both.at(name) : op.after;
    out.push_back(std::move(op));
  }
  return {std::move(out), {}};
}

base::Error Engine::RunOperation(const Operation& op, const Block* block, const Plan& plan,
                                 StateFile& state, std::map<std::string, PlannedValues>& values,
                                 Counts& done, std::unique_lock<std::mutex>& lock) {
  // The provider's calls run with the lock released, so other operations go on meanwhile.
  auto unlocked = [&lock](auto&& call) {
    lock.unlock();
    auto result = call();
    lock.lock();
    return result;
  };
  const PlannedChange* change = plan.Find(op.address);
  if (op.kind == Operation::kDestroy) {
    StoredInstance* stored = state.Find(op.address);
    if (!stored) return {};  // already gone
    StoredInstance inst = *stored;
    out_.Print(fmt::format("{}: destroying... (id={})\n", op.address, inst.state->ID));
    auto diff = std::make_shared<core::InstanceDiff>();
    diff->Destroy = true;
    auto [s, err] = unlocked(
        [&] { return provider_.Apply(InfoFor(inst.mode, inst.type, inst.name), inst.state, diff); });
    if (err) {
      if (s && !s->ID.empty()) {
        inst.state = s;
        state.Put(std::move(inst));
      }
      return err;
    }
    if (s && !s->ID.empty()) {
      inst.state = s;
      state.Put(std::move(inst));
      return base::Error::New("the provider still reports the instance after destroying it");
    }
    state.Remove(op.address);
    values.erase(op.address);
    out_.Print(fmt::format("{}: destroyed\n", op.address));
    ++done.destroyed;
    return {};
  }

  const Block& b = *block;
  auto [resolved, rerr] = Resolve(b.attributes, LookupIn(values));
  if (rerr) return rerr;
  if (!resolved.computed_keys.empty()) {
    std::string keys;
    for (const std::string& k : resolved.computed_keys) keys += (keys.empty() ? "" : ", ") + k;
    return base::Errorf("values still unknown at apply: {}", keys);
  }
  auto c = ConfigFor(b.attributes, std::move(resolved));
  auto info = InfoFor(b.mode, b.type, b.name);
  StoredInstance inst{b.mode, b.type, b.name, {}, nullptr};
  const auto& deps = plan.dependencies.at(op.address);
  inst.depends_on.assign(deps.begin(), deps.end());

  if (op.kind == Operation::kRead) {
    out_.Print(fmt::format("{}: reading...\n", op.address));
    auto [diff, derr] = unlocked([&] { return provider_.ReadDataDiff(info, c); });
    if (derr) return derr;
    auto [s, aerr] = unlocked([&, d = diff] { return provider_.ReadDataApply(info, d); });
    if (aerr) return aerr;
    values[op.address] = KnownValues(s);
    if (s && !s->ID.empty()) {
      inst.state = s;
      state.Put(std::move(inst));
    } else {
      state.Remove(op.address);
    }
    out_.Print(fmt::format("{}: read\n", op.address));
    return {};
  }

  const bool replace = change->action == Action::kReplace;
  const StoredInstance* stored = state.Find(op.address);
  core::InstanceStatePtr prior = (stored && !replace) ? stored->state : nullptr;
  auto [diff, derr] = unlocked([&] { return provider_.Diff(info, prior, c); });
  if (derr) return derr;
  if (core::Empty(prior) && !diff) diff = std::make_shared<core::InstanceDiff>();
  if (!replace) {
    // A replacement was planned over the old state and is now computed from none, so only
    // creates and updates can be compared with their plan. No diff is no change: it is
    // compared as an empty one, which matches a plan whose changes were all values not known
    // yet.
    auto same = core::Same(change->diff, diff ? diff : std::make_shared<core::InstanceDiff>());
    if (!same.same) {
      return base::Errorf("the provider planned a different change during apply ({})",
                          same.reason);
    }
  }
  const bool creating = core::Empty(prior);
  if (!creating && core::Empty(diff)) {
    // The values the update waited for turned out as stored: there is nothing to apply.
    inst.state = prior;
    values[op.address] = KnownValues(prior);
    state.Put(std::move(inst));
    out_.Print(fmt::format("{}: nothing to change (the values it waited for are as stored)\n",
                           op.address));
    return {};
  }
  out_.Print(fmt::format("{}: {}...\n", op.address, creating ? "creating" : "updating"));
  auto [s, err] = unlocked([&, d = diff] { return provider_.Apply(info, prior, d); });
  if (s && !s->ID.empty()) {
    inst.state = s;
    values[op.address] = KnownValues(s);
    state.Put(std::move(inst));
  } else if (!err) {
    state.Remove(op.address);
    values[op.address] = KnownValues(nullptr);
  }
  if (err) return err;
  if (!s || s->ID.empty()) return base::Error::New("the provider returned no instance");
  out_.Print(fmt::format("{}: {} (id={})\n", op.address, creating ? "created" : "updated", s->ID));
  ++(creating ? done.added : done.changed);
  return {};
}

base::Error Engine::Apply(const Config& config, const Plan& plan, StateFile& state,
                          const RecordFunc& record, Counts& done) {
  auto scheduled = Schedule(plan, state);  // not a structured binding: the workers capture it
  if (scheduled.err) return scheduled.err;
  const std::vector<Operation>& ops = scheduled.value;
  const auto blocks = BlockIndex(config);

  // Data sources read while planning, and those no longer configured, settle first.
  std::vector<std::string> settled;
  for (auto it = state.instances.begin(); it != state.instances.end();) {
    const bool stale = it->second.mode == Mode::kData && !plan.dependencies.count(it->first);
    if (stale) settled.push_back(it->first);
    it = stale ? state.instances.erase(it) : std::next(it);
  }
  for (const auto& [address, s] : plan.data_read) {
    const Block& b = *blocks.at(address);
    if (s && !s->ID.empty()) {
      const auto& deps = plan.dependencies.at(address);
      state.Put({b.mode, b.type, b.name, {deps.begin(), deps.end()}, s});
    } else {
      state.Remove(address);
    }
    settled.push_back(address);
  }
  for (const std::string& address : settled) {
    if (auto err = record(state, address)) return err;
  }

  std::map<std::string, PlannedValues> values = plan.values;
  std::set<std::string> failed;
  std::vector<std::string> errors;
  size_t not_started = 0;
  base::Error record_err, dead_err;

  // Operations start in the schedule's order as soon as every operation they wait for has
  // ended, at most `parallelism_` at once; with one at a time that is the schedule itself.
  const size_t total = ops.size();
  std::vector<std::string> names;
  for (const Operation& op : ops) names.push_back(op.Name());
  Waits waits(names, [&ops](size_t i) { return &ops[i].wait_for; });
  std::set<size_t>& ready = waits.ready;  // by position in the schedule
  struct Running {
    const char* verb;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Running> running;
  size_t finished = 0;
  std::mutex mu;
  std::condition_variable changed;

  auto finish = [&](size_t i) {  // mu held
    ++finished;
    waits.End(i);
    changed.notify_all();
  };
  auto verb = [&plan](const Operation& op) {
    if (op.kind == Operation::kDestroy) return "destroying";
    if (op.kind == Operation::kRead) return "reading";
    const PlannedChange* c = plan.Find(op.address);
    return c && c->action == Action::kUpdate ? "updating" : "creating";
  };
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return !ready.empty() || finished == total; });
      if (ready.empty()) return;
      const size_t i = *ready.begin();
      ready.erase(ready.begin());
      const Operation& op = ops[i];
      if (dead_err) {
        failed.insert(op.Name());
        finish(i);
        continue;
      }
      if (interrupted_ || record_err) {
        ++not_started;
        failed.insert(op.Name());
        finish(i);
        continue;
      }
      auto blocker = std::find_if(op.after.begin(), op.after.end(),
                                  [&](const std::string& n) { return failed.count(n) > 0; });
      if (blocker != op.after.end()) {
        out_.Print(fmt::format("{}: skipped, because \"{}\" did not succeed\n", op.address,
                               *blocker));
        failed.insert(op.Name());
        finish(i);
        continue;
      }
      running[op.address] = {verb(op), std::chrono::steady_clock::now()};
      auto block = blocks.find(op.address);
      base::Error err = RunOperation(op, block == blocks.end() ? nullptr : block->second, plan,
                                     state, values, done, lock);
      running.erase(op.address);
      if (err && liveness_ && !dead_err) dead_err = liveness_();
      if (err && dead_err) {
        failed.insert(op.Name());
        out_.Print(fmt::format("{}: failed\n", op.address));
      } else if (err) {
        failed.insert(op.Name());
        errors.push_back(fmt::format("{}: {}{}", op.address, err.Text(), NotFoundHint(op, err)));
        out_.Print(fmt::format("{}: failed\n", op.address));
      }
      if (!record_err) {
        // The instance as it stands now, recorded without holding up the other workers; what
        // depends on it starts only once it is recorded (finish comes after).
        StateFile one;
        if (const StoredInstance* inst = state.Find(op.address)) one.Put(*inst);
        lock.unlock();
        base::Error rerr = record(one, op.address);
        lock.lock();
        if (rerr && !record_err) record_err = rerr;
      }
      finish(i);
    }
  };

  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(parallelism_, 1)),
                                          std::max<size_t>(total, 1));
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    auto [t, terr] = base::StartThread(work);
    if (terr) break;  // fewer operations at once
    threads.push_back(std::move(t));
  }
  if (threads.empty()) {
    work();  // no worker could start: this thread carries the operations out itself
  }
  {
    // This thread reports on long operations while the workers carry them out.
    std::unique_lock lock(mu);
    while (!changed.wait_for(lock, progress_interval_, [&] { return finished == total; })) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [address, r] : running) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - r.since).count();
        out_.Print(fmt::format("{}: still {}\u2026 {}s\n", address, r.verb, secs));
      }
    }
  }
  for (std::thread& t : threads) t.join();

  if (record_err || dead_err) {
    for (const std::string& e : errors) out_.PrintError(e);
    return record_err ? record_err : dead_err;
  }
  if (not_started > 0) {
    errors.push_back(fmt::format("{} operations not started: interrupted", not_started));
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) out_.PrintError(e);
    return base::Errorf("apply failed: {} of {} operations did not succeed; the state keeps what "
                        "was done",
                        failed.size(), ops.size());
  }
  return {};
}

std::string RenderDrift(const std::vector<Drift>& drift) {
  if (drift.empty()) return "";
  std::string text = "Changes made outside le-host since it last saw them:\n\n";
  for (const Drift& d : drift) {
    if (d.gone) {
      text += fmt::format("  - {}: deleted outside le-host; it is gone from the state, so a "
                          "configuration that still holds it makes it again\n",
                          d.address);
      continue;
    }
    text += fmt::format("  ~ {}: changed outside le-host\n", d.address);
    size_t width = 0;
    for (const auto& [key, values] : d.changed) width = std::max(width, key.size());
    for (const auto& [key, values] : d.changed) {
      const bool hidden = IsSensitive(TypeOf(d.address), key);
      auto show = [hidden](const std::string& v) {
        return hidden ? std::string(kSensitive) : base::Quote(v);
      };
      text += fmt::format("      {:<{}} {} => {}\n", key + ":", width + 1, show(values.first),
                          show(values.second));
    }
  }
  return text + "\n";
}

std::vector<StoredInstance> Engine::Managed(const StateFile& state) {
  std::vector<StoredInstance> instances;
  for (const auto& [address, inst] : state.instances) {
    if (inst.mode == Mode::kManaged) instances.push_back(inst);
  }
  return instances;
}

size_t Engine::ReadAgain(const std::vector<StoredInstance>& instances, const TakeRead& take) {
  return ReadInOrder<base::Result<core::InstanceStatePtr>>(
      instances.size(), parallelism_, [this] { return !interrupted_; },
      [&](size_t i) {
        const StoredInstance& inst = instances[i];
        return provider_.Refresh(InfoFor(inst.mode, inst.type, inst.name), inst.state);
      },
      take);
}

base::Result<std::vector<Drift>> Engine::Reread(StateFile& state, const RecordFunc* record) {
  std::vector<Drift> drift;
  std::vector<std::string> errors;
  std::vector<StoredInstance> instances = Managed(state);
  base::Error stop;
  const size_t taken = ReadAgain(instances, [&](size_t i, auto& read) {
    if (interrupted_) return false;
    StoredInstance& inst = instances[i];
    const std::string address = inst.Address();
    auto& [s, err] = read;
    if (err) {
      errors.push_back(fmt::format("{}: reading it again: {}", address, err.Text()));
      return true;
    }
    Drift d;
    d.address = address;
    if (!s || s->ID.empty()) {
      d.gone = true;
      state.Remove(address);
    } else {
      const auto& before = inst.state->Attributes;
      for (const auto& [key, now] : s->Attributes) {
        auto it = before.find(key);
        if (it == before.end() || it->second != now) {
          d.changed[key] = {it == before.end() ? "" : it->second, now};
        }
      }
      for (const auto& [key, was] : before) {
        if (!s->Attributes.count(key)) d.changed[key] = {was, ""};
      }
      inst.state = s;
      state.Put(inst);
    }
    if (record) {
      if ((stop = (*record)(state, address))) return false;
    }
    if (d.gone || !d.changed.empty()) drift.push_back(std::move(d));
    return true;
  });
  if (stop) return {{}, stop};
  if (taken < instances.size()) {
    return {{}, base::Error::New("interrupted while reading the stored resources")};
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) out_.PrintError(e);
    return {{}, base::Errorf("{} stored resources could not be read again", errors.size())};
  }
  return {std::move(drift), {}};
}

base::Error Engine::Import(const Config& config, const std::string& address,
                           const std::string& id, StateFile& state, const RecordFunc& record) {
  const auto blocks = BlockIndex(config);
  auto it = blocks.find(address);
  if (it == blocks.end() || it->second->mode != Mode::kManaged) {
    return base::Errorf("import: {} is not a resource in the configuration; add its block first",
                        address);
  }
  if (const StoredInstance* stored = state.Find(address)) {
    return base::Errorf("import: {} is already in the state (id={})", address, stored->state->ID);
  }
  const Block& b = *it->second;
  auto info = InfoFor(b.mode, b.type, b.name);
  auto [found, ierr] = provider_.ImportState(info, id);
  if (ierr) return base::Errorf("import {} {}: {}", address, id, ierr.Text());
  auto first = std::find_if(found.begin(), found.end(), [&b](const core::InstanceStatePtr& s) {
    return s && (s->Ephemeral.Type.empty() || s->Ephemeral.Type == b.type);
  });
  if (first == found.end()) return base::Errorf("import {} {}: the provider found nothing", address, id);
  auto [s, rerr] = provider_.Refresh(info, *first);
  if (rerr) return base::Errorf("import {} {}: reading it: {}", address, id, rerr.Text());
  if (!s || s->ID.empty()) {
    return base::Errorf("import {} {}: there is no such object in the account", address, id);
  }
  s->Ephemeral = {};
  const auto [deps, gerr] = BlockDependencies(config.blocks);
  if (gerr) return gerr;
  StoredInstance inst{b.mode, b.type, b.name, {}, s};
  if (auto d = deps.find(address); d != deps.end()) inst.depends_on.assign(d->second.begin(), d->second.end());
  state.Put(std::move(inst));
  if (auto err = record(state, address)) return err;
  out_.Print(fmt::format("{}: imported (id={})\n", address, s->ID));
  return {};
}

base::Error Engine::Refresh(StateFile& state, const RecordFunc& record,
                            const std::vector<std::string>& targets) {
  // The reads go out up to the parallelism at once; their results are taken, printed and
  // recorded one by one in the state's order, so the run reads as one made a read at a time.
  int refreshed = 0, removed = 0, errors = 0;
  std::vector<StoredInstance> instances = Managed(state);
  if (!targets.empty()) {
    // The targets and, through the state's dependencies, what they need.
    for (const std::string& t : targets) {
      if (!state.Find(t)) {
        return base::Errorf("--target {}: there is no such resource in the state", t);
      }
    }
    Graph needs;
    for (const auto& [address, inst] : state.instances) {
      needs[address].insert(inst.depends_on.begin(), inst.depends_on.end());
    }
    const std::set<std::string> keep = Reach(needs, targets);
    std::erase_if(instances,
                  [&keep](const StoredInstance& inst) { return !keep.count(inst.Address()); });
  }
  base::Error stop;
  const size_t taken = ReadAgain(instances, [&](size_t i, auto& read) {
    StoredInstance& inst = instances[i];
    auto& [s, err] = read;
    if (err) {
      out_.PrintError(fmt::format("{}: {}", inst.Address(), err.Text()));
      ++errors;
      return true;
    }
    if (!s || s->ID.empty()) {
      out_.Print(fmt::format("{}: no longer exists; removed from the state\n", inst.Address()));
      state.Remove(inst.Address());
      ++removed;
    } else {
      out_.Print(fmt::format("{}: refreshed (id={})\n", inst.Address(), s->ID));
      inst.state = s;
      state.Put(inst);
      ++refreshed;
    }
    stop = record(state, inst.Address());
    return !stop;
  });
  if (stop) return stop;
  if (taken < instances.size()) return base::Error::New("interrupted");
  if (errors > 0) return base::Errorf("refresh failed for {} instances", errors);
  out_.Print(fmt::format("\nRefresh complete! Resources: {} refreshed, {} removed.\n", refreshed,
                         removed));
  return {};
}

}  // namespace driver
