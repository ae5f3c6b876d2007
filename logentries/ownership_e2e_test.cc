// The plugin and the account it shares with people and other configurations: whatever the
// service answers, the provider never takes over an object it did not create, never leaves one
// it created out of the state, and never drops one that still exists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace logentries
