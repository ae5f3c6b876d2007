// No orphan and no ghost, whatever the service answers: seeded random fault schedules over an
// apply, a refresh and a destroy of two log sets and four logs, beside another configuration's
// objects of the same names. After every run and one clean refresh:
//   - every object the runs created in the account is in the state;
//   - nothing in the state is missing from the account;
//   - nothing of the other configuration is in the state or was changed.
// The provider object is driven the way a host drives it, one operation after another, with
// the state recorded from each result. LE_OWNERSHIP_SCHEDULES=N runs N schedules (default 200).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "logentries/test_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using namespace std::chrono_literals;

constexpr const char* kChangeKinds[] = {"register", "new_log", "rm_host", "rm_log"};
constexpr const char* kReadKinds[] = {"get_user", "get_log", "list_logtypes_default",
                                      "list_logtypes"};

// The schedule of one run: a fault per request kind, a lag, a stall on one read kind, and the
// request after which the provider is stopped (0: never).
struct Schedule {
  std::map<std::string, emulator::Fault> faults;
  emulator::Lag lag;
  size_t stop_after = 0;
};

Schedule RandomSchedule(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Schedule s;
  for (const char* kind : kChangeKinds) {
    emulator::Fault f;
    f.times = 1 + pick(3);
    switch (pick(6)) {
      case 0: f.status = 500, f.body = "internal error"; break;
      case 1: f.refuse = true, f.reason = "busy"; break;
      case 2: f.delay = std::chrono::milliseconds(5); break;
      default: continue;
    }
    s.faults[kind] = f;
  }
  for (const char* kind : kReadKinds) {
    emulator::Fault f;
    f.times = 1 + pick(3);
    switch (pick(8)) {
      case 0: f.status = 503, f.body = "down"; break;
      case 1: f.refuse = true, f.reason = "busy"; break;
      case 2: f.not_json = true; break;
      case 3: f.nest = 600; break;
      default: continue;
    }
    s.faults[kind] = f;
  }
  if (pick(3) == 0) {
    emulator::Fault stall;
    stall.stall_half = true;
    stall.times = 1;
    s.faults[kReadKinds[pick(4)]] = stall;
  }
  if (pick(2) == 0) s.lag.reads = 1 + pick(4);  // within the read-back's five tries
  if (pick(3) == 0) s.stop_after = 1 + static_cast<size_t>(pick(12));
  return s;
}

// Addresses of the configuration: sets s0 and s1, logs l0 to l3 (two in each set).
const std::vector<std::string> kSets = {"s0", "s1"};
const std::vector<std::string> kLogs = {"l0", "l1", "l2", "l3"};

class OwnershipProperty {
 public:
  explicit OwnershipProperty(emulator::Emulator& emu) : emu_(emu) {}

  // Another configuration's objects, with the same names.
  void SeedOther() {
    for (size_t i = 0; i < kSets.size(); ++i) {
      const std::string set = emu_.account().AddLogSet(kSets[i], "elsewhere");
      for (size_t j = 0; j < 2; ++j) {
        emulator::EmuLog l;
        l.name = kLogs[i * 2 + j];
        l.source = "token";
        emu_.account().AddLog(set, l);
      }
    }
    other_ = Snapshot();
  }

  // One run of `phase` ("apply", "refresh", "destroy") under the schedule.
  void Run(const std::string& phase, const Schedule& schedule) {
    auto provider = NewProvider();
    emu_.ClearFaults();
    for (const auto& [kind, f] : schedule.faults) emu_.SetFault(kind, f);
    emu_.account().SetLag(schedule.lag);
    std::atomic<bool> done{false};
    std::thread stopper;
    if (schedule.stop_after > 0) {
      const size_t at = emu_.RequestCount() + schedule.stop_after;
      stopper = std::thread([&, at] {
        while (!done && emu_.RequestCount() < at) std::this_thread::sleep_for(1ms);
        provider->Stop();
      });
    }
    if (phase == "apply") Apply(*provider);
    if (phase == "refresh") Refresh(*provider);
    if (phase == "destroy") Destroy(*provider);
    done = true;
    if (stopper.joinable()) stopper.join();
    emu_.ClearFaults();
    emu_.account().SetLag({});
  }

  // A clean refresh, then the three properties; failures name the phase.
  void Check(const std::string& after) {
    emu_.account().ShowAll();
    auto provider = NewProvider();
    Refresh(*provider);
    std::map<std::string, std::string> in_state;  // ID -> address
    for (const auto& [addr, s] : states_) in_state[s->ID] = addr;
    const std::map<std::string, std::string> now = Snapshot();
    for (const auto& [key, what] : now) {
      if (other_.count(key)) continue;
      EXPECT_TRUE(in_state.count(key)) << after << ": orphan " << what << " " << key;
    }
    for (const auto& [id, addr] : in_state) {
      EXPECT_TRUE(now.count(id)) << after << ": ghost " << addr << " " << id;
      EXPECT_FALSE(other_.count(id)) << after << ": adopted " << addr << " " << id;
    }
    for (const auto& [key, what] : other_) {
      auto it = now.find(key);
      EXPECT_TRUE(it != now.end() && it->second == what)
          << after << ": the other configuration's " << what << " " << key << " changed";
    }
  }

  size_t StateSize() const { return states_.size(); }

 private:
  std::shared_ptr<schema::Provider> NewProvider() {
    leclient::ClientOptions co;
    co.api_url = emu_.url();
    co.read_back_waits.assign(4, 1ms);
    co.stall_timeout = 150ms;
    auto provider = Provider();
    provider->SetMeta(std::any(leclient::NewClient(kAccountKey, co)));
    return provider;
  }

  core::Map Config(const std::string& addr) const {
    if (addr[0] == 's') return {{"name", core::Value(addr)}};
    const size_t i = static_cast<size_t>(addr[1] - '0');
    const std::string& set = kSets[i / 2];
    auto it = states_.find(set);
    core::Map m = {{"logset_id", core::Value(it == states_.end() ? "" : it->second->ID)},
                   {"name", core::Value(addr)}};
    if (i == 0) m["type"] = core::Value("nginx");   // a default type
    if (i == 2) m["type"] = core::Value("syslog");  // in the full list only
    return m;
  }

  static std::string TypeOf(const std::string& addr) {
    return addr[0] == 's' ? "logentries_logset" : "logentries_log";
  }

  // Records an operation's result the way a host does: a state replaces the stored one, no
  // state without an error removes it, and an error without a state keeps what was stored.
  void Record(const std::string& addr, const base::Result<core::InstanceStatePtr>& r) {
    if (r.value && !r.value->ID.empty()) {
      states_[addr] = r.value;
    } else if (!r.err) {
      states_.erase(addr);
    }
  }

  void Apply(schema::Provider& p) {
    for (const auto* group : {&kSets, &kLogs}) {
      for (const std::string& addr : *group) {
        if (states_.count(addr)) continue;
        if (addr[0] == 'l' && !states_.count(kSets[static_cast<size_t>(addr[1] - '0') / 2])) continue;
        auto info = InfoOf(TypeOf(addr));
        auto [diff, err] = p.Diff(info, nullptr, ConfigOf(Config(addr)));
        if (err) continue;
        Record(addr, p.Apply(info, nullptr, diff));
      }
    }
  }

  void Refresh(schema::Provider& p) {
    for (const auto* group : {&kSets, &kLogs}) {
      for (const std::string& addr : *group) {
        auto it = states_.find(addr);
        if (it == states_.end()) continue;
        auto r = p.Refresh(InfoOf(TypeOf(addr)), it->second);
        if (!r.err) Record(addr, r);
      }
    }
  }

  void Destroy(schema::Provider& p) {
    for (const auto* group : {&kLogs, &kSets}) {
      for (const std::string& addr : *group) {
        auto it = states_.find(addr);
        if (it == states_.end()) continue;
        auto d = std::make_shared<core::InstanceDiff>();
        d->Destroy = true;
        Record(addr, p.Apply(InfoOf(TypeOf(addr)), it->second, d));
      }
    }
  }

  // Every object of the account: key -> what it is (kind, name, location, set).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& s : emu_.account().LogSets()) {
      out[s.key] = "set " + s.name + " at " + s.hostname;
      for (const auto& l : s.logs) out[l.key] = "log " + l.name + " in " + s.key;
    }
    return out;
  }

  emulator::Emulator& emu_;
  std::map<std::string, std::string> other_;
  std::map<std::string, core::InstanceStatePtr> states_;
};

size_t Schedules() {
  const char* n = std::getenv("LE_OWNERSHIP_SCHEDULES");
  return n && *n ? std::strtoul(n, nullptr, 10) : 200;
}

TEST(OwnershipPropertyTest, NoOrphanAndNoGhostUnderRandomFaults) {
  LogCapture quiet;  // the framework's debug lines
  const size_t n = Schedules();
  size_t created = 0;
  for (size_t seed = 1; seed <= n && !::testing::Test::HasFailure(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "schedule seed " << seed);
    emulator::Options o;
    o.account_key = kAccountKey;
    auto [emu, err] = emulator::Emulator::Start(o);
    ASSERT_FALSE(err) << err.Text();
    std::mt19937 rng(static_cast<unsigned>(seed));
    OwnershipProperty run(*emu);
    run.SeedOther();
    for (const char* phase : {"apply", "refresh", "destroy"}) {
      run.Run(phase, RandomSchedule(rng));
      run.Check(std::string("after the ") + phase);
      if (std::string(phase) == "apply") created += run.StateSize();
    }
  }
  // The schedules leave room for work to succeed: most objects get created.
  EXPECT_GT(created, n * 6 / 4);
}

}  // namespace
}  // namespace logentries
