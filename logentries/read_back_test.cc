// A lagging service: an object just created or changed may be missing from the reads that
// follow. The read-back tries again, and an object that still does not show is kept in the
// state with an error, never dropped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "logentries/test_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using ::testing::HasSubstr;

class ReadBackTest : public ProviderTest {
 protected:
  size_t Reads() const { return Sent("get_user").size() + Sent("get_log").size(); }
};

TEST_F(ReadBackTest, AnObjectTheServiceDoesNotListYetStaysInTheState) {
  const std::string set = emu_->account().AddLogSet("apps", "dc-1");
  emulator::EmuLog seeded;
  seeded.name = "access";
  const std::string log = emu_->account().AddLog(set, seeded);
  auto set_state = std::make_shared<core::InstanceState>();
  set_state->ID = set;
  set_state->Attributes = {{"id", set}, {"name", "apps"}, {"location", "dc-1"}};
  auto log_state = std::make_shared<core::InstanceState>();
  log_state->ID = log;
  log_state->Attributes = {{"id", log}, {"logset_id", set}, {"name", "access"},
                           {"retention_period", "ACCOUNT_DEFAULT"}, {"source", "token"},
                           {"type", ""}};

  struct Operation {
    const char* what;
    std::function<base::Result<core::InstanceStatePtr>()> run;
    std::string key;  // empty: the key the service gives the new set
    std::map<std::string, std::string> want;  // configured values the state must hold
  };
  const Operation kOperations[] = {
      {"set create",
       [&] { return ApplyConfig("logentries_logset", nullptr, {{"name", core::Value("web")}}); },
       "", {{"name", "web"}, {"location", "nonlocation"}}},
      {"set update",
       [&] {
         return ApplyConfig("logentries_logset", set_state,
                            {{"name", core::Value("apps")}, {"location", core::Value("dc-2")}});
       },
       set, {{"name", "apps"}, {"location", "dc-2"}}},
      {"log update",
       [&] {
         return ApplyConfig("logentries_log", log_state,
                            {{"logset_id", core::Value(set)}, {"name", core::Value("access-2")}});
       },
       log, {{"name", "access-2"}, {"logset_id", set}}},
  };
  struct Lagging {
    int reads;
    bool listed;  // shows within the first read and the 4 more tries
  };
  for (const Lagging lag : {Lagging{2, true}, Lagging{4, true}, Lagging{5, false}}) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(::testing::Message() << op.what << ", lag of " << lag.reads << " reads");
      emu_->account().SetLag({lag.reads, {}});
      emu_->ClearRequests();
      auto [s, err] = op.run();
      emu_->account().SetLag({});
      ASSERT_NE(s, nullptr) << err.Text();
      const std::string key = op.key.empty() ? emu_->account().LogSets().back().key : op.key;
      EXPECT_EQ(s->ID, key);
      for (const auto& [k, v] : op.want) EXPECT_EQ(Attr(s, k), v) << k;
      if (lag.listed) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(Reads(), static_cast<size_t>(lag.reads) + 1);
      } else {
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Text(), HasSubstr("the service does not list "));
        EXPECT_THAT(err.Text(), HasSubstr(key + ") yet"));
        EXPECT_EQ(Reads(), 5u);
      }
    }
  }
}

}  // namespace
}  // namespace logentries
