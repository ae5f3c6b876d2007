// The plugin and the account it shares with people and other configurations: whatever the
// service answers, the provider never takes over an object it did not create, never leaves one
// it created out of the state, and never drops one that still exists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>

#include "logentries/e2e_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::string> SetKeys(emulator::Emulator& emu) {
  std::vector<std::string> out;
  for (const auto& s : emu.account().LogSets()) out.push_back(s.key);
  return out;
}

// A set of the same name made by hand, and one of another configuration: the new set is
// created beside them, keeps the key the service gave it, and its destroy leaves both alone.
TEST_F(EndToEndTest, ANewSetNeverTakesOverOneOfTheSameName) {
  Configure();
  const std::string by_hand = emu_->account().AddLogSet("apps", "dc-1");
  emulator::EmuLog mine;
  mine.name = "mine";
  ASSERT_FALSE(emu_->account().AddLog(by_hand, mine).empty());

  auto first = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(first, nullptr);
  auto second = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(second, nullptr);
  auto keys = SetKeys(*emu_);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(first->ID, keys[1]);
  EXPECT_EQ(second->ID, keys[2]);

  for (const auto& s : {first, second}) {
    auto [r, err] = Refresh("logentries_logset", s);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, s->ID);
  }

  auto [gone, derr] = Destroy("logentries_logset", second);
  ASSERT_FALSE(derr) << derr.Text();
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].key, by_hand);
  EXPECT_EQ(sets[0].logs.size(), 1u);
  EXPECT_EQ(sets[1].key, first->ID);
}

// An account reply of the wrong shape says nothing about the sets: each refresh fails and
// keeps the set, and the next plan has nothing to create.
TEST_F(EndToEndTest, AMalformedAccountReplyKeepsEverySet) {
  Configure();
  auto s = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(s, nullptr);
  const char* kBodies[] = {
      "{}",
      R"({"response":"ok"})",
      R"({"response":"ok","hosts":{"key":"x"}})",
      R"({"hosts":[]})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    Answer("get_user", 200, body);
    auto [r, err] = Refresh("logentries_logset", s);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("failed to read account: "));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, s->ID);
    EXPECT_EQ(r->Attributes, s->Attributes);
  }
  emu_->ClearFaults();
  auto [diff, derr] = target_->Diff(InfoOf("logentries_logset"), s,
                                    ConfigOf({{"name", core::Value("apps")}}));
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_TRUE(diff == nullptr || diff->Empty());
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);
}

// An update the service answers "ok" without the object is applied: the read-back gives the
// state.
TEST_F(EndToEndTest, OkUpdateRepliesWithoutTheObjectSucceed) {
  Configure();
  auto set = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(set, nullptr);
  auto log = MustApply("logentries_log", nullptr,
                       {{"logset_id", core::Value(set->ID)}, {"name", core::Value("access")}});
  ASSERT_NE(log, nullptr);
  emulator::Fault f;
  f.omit = {"host", "log"};
  emu_->SetFault("set_host", f);
  emu_->SetFault("set_log", f);

  auto [s2, err] = ApplyConfig("logentries_logset", set,
                               {{"name", core::Value("apps")}, {"location", core::Value("dc-2")}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->ID, set->ID);
  EXPECT_EQ(Attr(s2, "location"), "dc-2");
  auto [l2, lerr] = ApplyConfig("logentries_log", log,
                                {{"logset_id", core::Value(set->ID)},
                                 {"name", core::Value("access-2")},
                                 {"retention_period", core::Value("2W")}});
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l2->ID, log->ID);
  EXPECT_EQ(Attr(l2, "name"), "access-2");
  EXPECT_EQ(Attr(l2, "retention_period"), "2W");
  EXPECT_EQ(Attr(l2, "token"), Attr(log, "token"));
}

// A service that lists a new or changed object only from the second read on: the plugin's
// read-back waits for it instead of dropping it.
TEST_F(EndToEndTest, ALaggingServiceLosesNoObject) {
  Configure();
  emu_->account().SetLag({1, {}});
  auto set = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->ID, emu_->account().LogSets()[0].key);
  auto log = MustApply("logentries_log", nullptr,
                       {{"logset_id", core::Value(set->ID)}, {"name", core::Value("access")}});
  ASSERT_NE(log, nullptr);
  auto changed = MustApply("logentries_log", log,
                           {{"logset_id", core::Value(set->ID)}, {"name", core::Value("access-2")}});
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->ID, log->ID);
  EXPECT_EQ(Attr(changed, "name"), "access-2");
  EXPECT_EQ(Sent("get_user").size(), 2u);
  EXPECT_EQ(Sent("get_log").size(), 2u);
}

// A log just created, then a huge error body on the type lookup that follows: the reply stays
// small, the state keeps the new log, and the next plan creates nothing.
TEST_F(EndToEndTest, AHugeErrorBodyKeepsTheNewLogInTheState) {
  Configure();
  const std::string set = emu_->account().AddLogSet("apps", "dc-1");
  emulator::Fault huge;
  huge.status = 500;
  huge.body_mib = 70;  // beyond the RPC limit if it were quoted whole
  emu_->SetFault("list_logtypes_default", huge);
  const core::Map config = {{"logset_id", core::Value(set)},
                            {"name", core::Value("access")},
                            {"type", core::Value("nginx")}};
  auto [s, err] = ApplyConfig("logentries_log", nullptr, config);
  ASSERT_TRUE(err);
  EXPECT_LT(err.Text().size(), 8192u);
  EXPECT_THAT(err.Text(), HasSubstr("larger than the 16 MiB limit (73400320 bytes)"));
  auto logs = emu_->account().LogSets()[0].logs;
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID, logs[0].key);

  emu_->ClearFaults();
  auto [diff, derr] = target_->Diff(InfoOf("logentries_log"), s, ConfigOf(config));
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_FALSE(diff && diff->RequiresNew());
  EXPECT_EQ(emu_->account().LogSets()[0].logs.size(), 1u);
}

// An account reply nested 100,000 levels deep is refused; the plugin goes on serving.
TEST_F(EndToEndTest, ADeeplyNestedReplyIsRefused) {
  Configure();
  const std::string key = emu_->account().AddLogSet("apps", "dc-1");
  emulator::Fault deep;
  deep.nest = 100000;
  emu_->SetFault("get_user", deep);
  auto state = std::make_shared<core::InstanceState>();
  state->ID = key;
  state->Attributes = {{"id", key}, {"name", "apps"}, {"location", "dc-1"}};
  auto [r, err] = Refresh("logentries_logset", state);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to read account: the reply is nested deeper than 512 levels");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, key);
  EXPECT_EQ(stub_->Resources().size(), 2u);
}

// Stop with a create, a delete and a read in flight: the read is abandoned, the changes run to
// their end and their outcome reaches the state; afterwards no request starts.
TEST_F(EndToEndTest, StopLetsSentChangesFinish) {
  Configure();
  const std::string set = emu_->account().AddLogSet("apps", "dc-1");
  emulator::EmuLog old_log;
  old_log.name = "old";
  const std::string old_key = emu_->account().AddLog(set, old_log);
  auto old_state = std::make_shared<core::InstanceState>();
  old_state->ID = old_key;
  old_state->Attributes = {{"id", old_key}, {"logset_id", set}, {"name", "old"}};
  auto slow_read = SlowToReadLog();
  emulator::Fault slow;
  slow.delay = std::chrono::milliseconds(500);
  emu_->SetFault("new_log", slow);
  emu_->SetFault("rm_log", slow);

  auto create = std::async(std::launch::async, [&] {
    return ApplyConfig("logentries_log", nullptr,
                       {{"logset_id", core::Value(set)}, {"name", core::Value("new")}});
  });
  auto destroy = std::async(std::launch::async, [&] { return Destroy("logentries_log", old_state); });
  auto read = std::async(std::launch::async, [&] { return Refresh("logentries_log", slow_read); });
  ASSERT_TRUE(emu_->WaitForRequests(3, 60s));
  EXPECT_FALSE(stub_->Stop());

  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  auto [r, rerr] = read.get();
  EXPECT_THAT(rerr.Text(), HasSubstr("stopped"));
  ASSERT_EQ(create.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(destroy.wait_for(60s), std::future_status::ready);
  auto [created, cerr] = create.get();
  auto [destroyed, derr] = destroy.get();
  EXPECT_FALSE(derr) << derr.Text();
  EXPECT_EQ(destroyed, nullptr);

  std::map<std::string, std::string> names;
  for (const auto& s : emu_->account().LogSets()) {
    for (const auto& l : s.logs) names[l.name] = l.key;
  }
  EXPECT_EQ(names.count("old"), 0u);
  ASSERT_EQ(names.count("new"), 1u);
  ASSERT_NE(created, nullptr) << cerr.Text();
  EXPECT_EQ(created->ID, names["new"]);

  const size_t sent = emu_->Requests().size();
  auto [later, lerr] = ApplyConfig("logentries_log", nullptr,
                                   {{"logset_id", core::Value(set)}, {"name", core::Value("later")}});
  EXPECT_THAT(lerr.Text(), HasSubstr("stopped before it was sent"));
  EXPECT_EQ(later, nullptr);
  EXPECT_EQ(emu_->Requests().size(), sent);
}

// The plugin with a short stall guard from its environment.
class StallEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    if (HasFatalFailure()) return;
    Launch({"LOGENTRIES_API_TIMEOUT=0.5"});
  }
};

// A stalled transfer ends the operation; a stalled create names the set the user should look
// for.
TEST_F(StallEndToEndTest, AStalledTransferEndsTheOperation) {
  Configure();
  auto s = SlowToReadLog();
  emulator::Fault half;
  half.stall_half = true;
  emu_->SetFault("get_log", half);
  auto refresh = std::async(std::launch::async, [&] { return Refresh("logentries_log", s); });
  ASSERT_EQ(refresh.wait_for(60s), std::future_status::ready) << "the stalled read went on";
  auto [r, err] = refresh.get();
  EXPECT_THAT(err.Text(), HasSubstr("failed: no data from the service for 0.5 s"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, s->ID);

  emu_->SetFault("register", half);
  auto create = std::async(std::launch::async, [&] {
    return ApplyConfig("logentries_logset", nullptr, {{"name", core::Value("web")}});
  });
  ASSERT_EQ(create.wait_for(60s), std::future_status::ready) << "the stalled create went on";
  auto [c, cerr] = create.get();
  EXPECT_THAT(cerr.Text(), HasSubstr("no data from the service for 0.5 s; log set web may exist "
                                     "in the account now"));
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(emu_->account().LogSets().back().name, "web");
}

}  // namespace
}  // namespace logentries
