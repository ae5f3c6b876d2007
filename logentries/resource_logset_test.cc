/*
 * Checks the log set resource and the data source of the same name against an emulated service. No
 * request reads a single set: both look it up in the account fetched by "get_user", the resource
 * by its stored key and the data source by name. Much of the testing concerns telling a set that
 * is really gone, which leaves the state, from an account that could not be read, which must leave
 * the state as it was.
 */
#include "logentries/resource_logset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logentries/test_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a stored state without a create. The ID is copied first and the argument moved into the
// attributes afterwards; in the reverse order the ID would be taken from a moved-from string.
core::InstanceStatePtr SetState(std::string id, std::string name, std::string location) {
  auto s = std::make_shared<core::InstanceState>();
  s->ID = id;
  s->Attributes = {{"id", std::move(id)}, {"name", std::move(name)}, {"location", std::move(location)}};
  return s;
}

using LogSetResourceTest = ProviderTest;

// The location travels as "hostname", and the request also carries fields for which the resource
// has no attribute. The "get_user" after "register" is the read-back that every successful create
// ends with.
TEST_F(LogSetResourceTest, CreateSendsEveryFieldAndDefaultsTheLocation) {
  auto s = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Kinds(), ElementsAre("register", "get_user"));
  EXPECT_THAT(Sent("register")[0],
              ElementsAre(Pair("distname", ""), Pair("distver", ""), Pair("hostname", "nonlocation"),
                          Pair("name", "apps"), Pair("request", "register"), Pair("system", ""),
                          Pair("user_key", kAccountKey)));
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(s->ID, sets[0].key);
  EXPECT_EQ(Attr(s, "name"), "apps");
  EXPECT_EQ(Attr(s, "location"), "nonlocation");
}

TEST_F(LogSetResourceTest, FailedCreateLeavesNoInstance) {
  Refuse("register", "too many hosts");
  auto [s, err] = ApplyConfig("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to create log apps: too many hosts");
  EXPECT_EQ(s, nullptr);
  // A refused create stops at once: without a key there is nothing to read back, so no "get_user"
  // follows.
  EXPECT_THAT(Kinds(), ElementsAre("register"));
}

// A new location changes the set in place, so the key stays the same. The request names the set by
// that key as host_key, and the read-back then brings the location into the state.
TEST_F(LogSetResourceTest, UpdateSendsSetHostThenReadsTheSetBack) {
  auto s = MustApply("logentries_logset", nullptr,
                     {{"name", core::Value("apps")}, {"location", core::Value("dc-1")}});
  ASSERT_NE(s, nullptr);
  emu_->ClearRequests();
  auto u = MustApply("logentries_logset", s,
                     {{"name", core::Value("apps")}, {"location", core::Value("dc-2")}});
  ASSERT_NE(u, nullptr);
  EXPECT_THAT(Kinds(), ElementsAre("set_host", "get_user"));
  EXPECT_THAT(Sent("set_host")[0],
              ElementsAre(Pair("host_key", s->ID), Pair("hostname", "dc-2"), Pair("name", "apps"),
                          Pair("request", "set_host"), Pair("user_key", kAccountKey)));
  EXPECT_EQ(u->ID, s->ID);
  EXPECT_EQ(Attr(u, "location"), "dc-2");
  EXPECT_EQ(emu_->account().LogSets()[0].hostname, "dc-2");
}

// The account is read successfully but does not list the key. Only this outcome drops the set,
// without an error and with one line in the log.
TEST_F(LogSetResourceTest, RefreshDropsASetDeletedOutside) {
  LogCapture log;
  auto [r, err] = Refresh("logentries_logset", SetState("1d2c-gone", "gone", "dc-1"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(log.Count("Logentries LogSet Not Found - Refreshing from State"), 1);
}

// The account holds two sets named "apps", so a lookup by name could pick the wrong one. The cases
// show that a stored key decides alone: the third set is found despite the earlier namesake, and a
// missing key does not fall back to the name.
TEST_F(LogSetResourceTest, RefreshFollowsTheKeyOnly) {
  emu_->account().AddLogSet("apps", "dc-1");
  const std::string second = emu_->account().AddLogSet("db", "dc-2");
  const std::string third = emu_->account().AddLogSet("apps", "dc-3");
  struct Case {
    std::string id, name, want_id, want_location;  // want_id empty: dropped
  };
  const Case kCases[] = {
      {second, "db", second, "dc-2"},
      // The key is gone and another set has the name: that set is someone else's.
      {"1d2c-gone", "apps", "", ""},
      // A set named like an earlier one keeps its own key.
      {third, "apps", third, "dc-3"},
      {second, "apps", second, "dc-2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id + " " + c.name);
    // "stale" matches no set's location, so the expected value can only come from the account.
    auto [r, err] = Refresh("logentries_logset", SetState(c.id, c.name, "stale"));
    ASSERT_FALSE(err) << err.Text();
    if (c.want_id.empty()) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, c.want_id);
    EXPECT_EQ(Attr(r, "location"), c.want_location);
    // In the last case the account calls the set "db" while the state says "apps". The location
    // follows the key, but the name in the state stays.
    EXPECT_EQ(Attr(r, "name"), c.name);  // never written back
  }
  EXPECT_EQ(emu_->account().LogSets().size(), 3u);
}

// The canned account lists the host without a hostname. That is no reason to fail or to keep the
// old value: "dc-1" gives way to an empty location.
TEST_F(LogSetResourceTest, RefreshReadsAMissingHostnameAsEmpty) {
  Answer("get_user", 200,
         R"({"response":"ok","user_key":"k","hosts":[{"object":"host","key":"h-1","name":"apps"}]})");
  auto [r, err] = Refresh("logentries_logset", SetState("h-1", "apps", "dc-1"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, "h-1");
  EXPECT_EQ(Attr(r, "location"), "");
}

// Every case fails the account read in another way while the set still exists. The refresh must
// pass the error on and keep the ID, even where the text of the failure sounds like a missing set.
TEST_F(LogSetResourceTest, RefreshKeepsTheSetWhenTheAccountCannotBeRead) {
  const std::string key = emu_->account().AddLogSet("apps", "dc-1");
  LogCapture log;
  struct Case {
    bool refuse, not_json;
    int status;
    std::string text;
  };
  const Case kCases[] = {
      {true, false, 0, "Invalid user key"},
      // The service's "not found" about the account is no word about the set.
      {true, false, 0, "User not found"},
      {false, true, 0, ""},
      {false, false, 503, "maintenance"},
      // A status error is never the client's own "no such log set", whatever its body says.
      {false, false, 502, "No such log set with key " + key},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // One text serves as both the refusal's reason and the reply's body; the flags and the status
    // decide which kind of failure the emulator produces.
    emulator::Fault f;
    f.refuse = c.refuse;
    f.reason = c.text;
    f.not_json = c.not_json;
    f.status = c.status;
    f.body = c.text;
    emu_->SetFault("get_user", f);
    auto s = SetState(key, "apps", "dc-1");
    auto [r, err] = Refresh("logentries_logset", s);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.text));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, key);
  }
  EXPECT_EQ(log.Count("Not Found"), 0);
}

TEST_F(LogSetResourceTest, DestroySendsRmHost) {
  const std::string key = emu_->account().AddLogSet("apps", "dc-1");
  auto [r, err] = Destroy("logentries_logset", SetState(key, "apps", "dc-1"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r, nullptr);
  EXPECT_THAT(Sent("rm_host"), ElementsAre(ElementsAre(Pair("host_key", key), Pair("request", "rm_host"),
                                                       Pair("user_key", kAccountKey))));
  EXPECT_TRUE(emu_->account().LogSets().empty());

  // A second delete of the same set is refused by the service and reported.
  auto s = SetState(key, "apps", "dc-1");
  auto [kept, derr] = Destroy("logentries_logset", s);
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr.Text(), "failed to delete log set : Host not found");
  // A failed destroy hands the state back, so the set stays recorded and the destroy can be tried
  // again.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->ID, key);
}

// Reads the data source with nothing but a name, the way a configuration refers to a set it does
// not manage.
class LogSetDataSourceTest : public ProviderTest {
 protected:
  base::Result<core::InstanceStatePtr> Read(const std::string& name) {
    return ReadData("logentries_logset", {{"name", core::Value(name)}});
  }
};

// "other" comes first and "apps" exists twice, so the result shows both that the name is matched
// and that the earliest match wins. The one account read is enough to fill the state.
TEST_F(LogSetDataSourceTest, ReadsASetByName) {
  emu_->account().AddLogSet("other", "dc-9");
  const std::string first = emu_->account().AddLogSet("apps", "dc-1");
  emu_->account().AddLogSet("apps", "dc-2");
  auto [s, err] = Read("apps");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID, first);
  EXPECT_EQ(Attr(s, "location"), "dc-1");
  EXPECT_EQ(Attr(s, "name"), "apps");
  EXPECT_THAT(Kinds(), ElementsAre("get_user"));
}

// A name without a match is not reported as an error, so a caller has to check the state for null
// as well.
TEST_F(LogSetDataSourceTest, UnknownNameGivesNoStateAndNoError) {
  emu_->account().AddLogSet("apps", "dc-1");
  auto [s, err] = Read("nope");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, nullptr);
}

// The counterpart of the unknown name: when the account cannot be read, nothing is known about the
// set, and the reason must reach the caller.
TEST_F(LogSetDataSourceTest, FailedAccountReadIsAnError) {
  Refuse("get_user", "Invalid user key");
  auto [s, err] = Read("apps");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("Invalid user key"));
}

}  // namespace
}  // namespace logentries
