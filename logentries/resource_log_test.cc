/*
 * Checks the log resource at two levels. The validators and lookup helpers are called directly
 * with literal values, while the create, read, update and delete paths run mostly through the
 * provider against an emulated service. Those tests seed the emulator's account or create a log,
 * run one operation, and then compare the requests sent, the returned state and often the
 * account's contents. Where setup itself sends requests that would blur the check, the emulator's
 * request list is cleared before the step under test.
 */
#include "logentries/resource_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logentries/retention.h"
#include "logentries/test_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The trailing notes on these two keys are what ReadLooksTypesUpOnlyAsFarAsNeeded depends on: its
// expected lookups hold only while the emulator keeps each key in the list named here.
constexpr char kDefaultType[] = "5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0001";  // "apache", default list
constexpr char kFullType[] = "5b2e6c0a-1a3e-4a51-9e44-0d6b3f3b0004";     // "syslog", full list only

// Builds a stored state by hand, so a test can start from an instance no create has made. The id
// argument fills only the ID field; callers that want an "id" attribute as well put it into attrs
// themselves.
core::InstanceStatePtr StateOf(std::string id, std::map<std::string, std::string> attrs) {
  auto s = std::make_shared<core::InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  return s;
}

// The accepted names come from retentionPeriodNames(), so a new period is covered here without an
// edit. The list inside the expected message is written out, in order, and has to be changed along
// with the names.
TEST(LogValidatorTest, RetentionPeriod) {
  for (const std::string& name : retentionPeriodNames()) {
    auto r = validateRetentionPeriod(core::Value(name), "retention_period");
    EXPECT_TRUE(r.errors.empty()) << name;
    EXPECT_TRUE(r.warnings.empty()) << name;
  }
  // Near misses of valid names: "1w" and "account_default" differ only in letter case, "3W" has
  // the right form but is no listed period, and "1W " shows that the value is not trimmed before
  // it is compared.
  for (const char* bad : {"1w", "", "3W", "account_default", "1W "}) {
    auto r = validateRetentionPeriod(core::Value(bad), "retention_period");
    EXPECT_TRUE(r.warnings.empty());
    // An assertion rather than an expectation, because the next check reads errors[0], which must
    // exist.
    ASSERT_EQ(r.errors.size(), 1u) << bad;
    EXPECT_EQ(r.errors[0].Text(),
              fmt::format("Invalid retention period: {} (must be one of: [1W 2W 1M 2M 6M 1Y 2Y "
                          "UNLIMITED ACCOUNT_DEFAULT])",
                          bad));
  }
}

// Follows the same pattern as the retention test, but both the accepted names and the message's
// list are literals here, so a new source must be added in both places.
TEST(LogValidatorTest, Source) {
  for (const char* ok : {"token", "syslog", "agent", "api"}) {
    auto r = validateLogSource(core::Value(ok), "source");
    EXPECT_TRUE(r.errors.empty()) << ok;
    EXPECT_TRUE(r.warnings.empty()) << ok;
  }
  for (const char* bad : {"udp", "Token", "", "api "}) {
    auto r = validateLogSource(core::Value(bad), "source");
    ASSERT_EQ(r.errors.size(), 1u) << bad;
    EXPECT_EQ(r.errors[0].Text(),
              fmt::format("Invalid log source option: {} (must be one of: [token syslog agent api])",
                          bad));
  }
}

// The comparison is on the whole text: "tok" is a prefix of "token" and still does not match, and
// a list with no entries holds nothing.
TEST(LogHelpersTest, SliceContainsComparesExactly) {
  const std::vector<std::string> list = {"token", "syslog"};
  EXPECT_TRUE(sliceContains("token", list));
  EXPECT_TRUE(sliceContains("syslog", list));
  EXPECT_FALSE(sliceContains("Token", list));
  EXPECT_FALSE(sliceContains("tok", list));
  EXPECT_FALSE(sliceContains("", list));
  EXPECT_FALSE(sliceContains("token", {}));
}

// Two entries share the key "k1", so the result shows which one wins: the scan stops at index 0
// and never reaches "shadowed" at index 2. "K1" finds nothing because letter case counts.
TEST(LogHelpersTest, LookupTypeShortcutTakesTheFirstExactKey) {
  std::vector<leclient::LogType> types(3);
  types[0].Key = "k1";
  types[0].Shortcut = "first";
  types[1].Key = "k2";
  types[1].Shortcut = "second";
  types[2].Key = "k1";
  types[2].Shortcut = "shadowed";
  EXPECT_EQ(lookupTypeShortcut("k1", types), "first");
  EXPECT_EQ(lookupTypeShortcut("k2", types), "second");
  EXPECT_EQ(lookupTypeShortcut("K1", types), "");
  EXPECT_EQ(lookupTypeShortcut("", types), "");
  EXPECT_EQ(lookupTypeShortcut("k1", {}), "");
}

// Adds one log set to the base fixture's account before each test, so that every log has a set to
// live in.
class LogResourceTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function. Without this check the
    // next line would go on to use an emulator that may not have been set up.
    if (HasFatalFailure()) return;
    // This is the set the tests expect at index 0 of LogSets(); one added later, as in the
    // replacement test, comes after it.
    set_ = emu_->account().AddLogSet("apps", "web-1");
  }

  // Seeds a log into the set and returns a stored state naming it.
  core::InstanceStatePtr Seed(emulator::EmuLog log) {
    // The account assigns the key, so it is known only after the log is added; the state is then
    // built around it.
    const std::string key = emu_->account().AddLog(set_, std::move(log));
    // "stored" and "kept" are deliberately unlike what the tests put into the service. After a
    // refresh they reveal whether an attribute was rewritten or left alone.
    return StateOf(key, {{"id", key}, {"logset_id", set_}, {"name", "stored"}, {"type", "kept"}});
  }

  // Key of the set made in SetUp(), used both as the logset_id attribute and as the expected
  // host_key of requests.
  std::string set_;
};

// Only the two attributes given here are configured; the rest of the request comes from defaults.
// ElementsAre compares the complete field list, so an additional or a missing field fails the test
// as well as a wrong value.
TEST_F(LogResourceTest, CreateSendsTheDefaultsAndStoresTheReply) {
  auto s = MustApply("logentries_log", nullptr, {{"logset_id", core::Value(set_)},
                                                 {"name", core::Value("access")}});
  ASSERT_NE(s, nullptr);
  auto sent = Sent("new_log");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], ElementsAre(Pair("filename", ""), Pair("host_key", set_),
                                   Pair("name", "access"), Pair("request", "new_log"),
                                   Pair("retention", "-1"), Pair("source", "token"),
                                   Pair("type", ""), Pair("user_key", kAccountKey)));
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets[0].logs.size(), 1u);
  // The reference points into the local copy held by sets, so it stays valid to the end of the
  // test, whatever the account does afterwards.
  const emulator::EmuLog& made = sets[0].logs[0];
  EXPECT_EQ(s->ID, made.key);
  EXPECT_EQ(Attr(s, "token"), made.token);
  EXPECT_EQ(Attr(s, "name"), "access");
  EXPECT_EQ(Attr(s, "logset_id"), set_);
  EXPECT_EQ(Attr(s, "retention_period"), "ACCOUNT_DEFAULT");
  EXPECT_EQ(Attr(s, "source"), "token");
  // Either form passes, so the test does not fix how a log without a type is represented in the
  // state.
  EXPECT_THAT(Attr(s, "type"), ::testing::AnyOf("", "<unset>"));
  // A log without a type costs no type lookups.
  EXPECT_THAT(Kinds(), ElementsAre("new_log"));
}

// A create sends the period as milliseconds: "1Y" is 365 days of 86400000 ms, which gives
// 31536000000. The state must show "1Y" and "apache" again, so the values of the reply are
// translated back to the names a configuration uses.
TEST_F(LogResourceTest, CreateSendsRetentionInMillisecondsAndTheTypeShortcutComesBack) {
  auto s = MustApply("logentries_log", nullptr,
                     {{"logset_id", core::Value(set_)},
                      {"name", core::Value("audit")},
                      {"retention_period", core::Value("1Y")},
                      {"source", core::Value("api")},
                      {"filename", core::Value("/var/log/audit.log")},
                      {"type", core::Value("apache")}});
  ASSERT_NE(s, nullptr);
  auto sent = Sent("new_log");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(emulator::FieldValue(sent[0], "retention"), "31536000000");
  EXPECT_EQ(emulator::FieldValue(sent[0], "source"), "api");
  EXPECT_EQ(emulator::FieldValue(sent[0], "type"), "apache");
  EXPECT_EQ(Attr(s, "retention_period"), "1Y");
  EXPECT_EQ(Attr(s, "filename"), "/var/log/audit.log");
  EXPECT_EQ(Attr(s, "type"), "apache");
}

// Unlike a create, an update sends the period by its name, "2W", not as a number. The service
// converts it, and the read that follows turns the stored number back into the name.
TEST_F(LogResourceTest, UpdateSendsTheConfiguredRetentionNameThenReadsBack) {
  auto s = MustApply("logentries_log", nullptr, {{"logset_id", core::Value(set_)},
                                                 {"name", core::Value("access")}});
  ASSERT_NE(s, nullptr);
  // Drops the create's request, so that the check of Kinds() below sees the update alone.
  emu_->ClearRequests();
  auto u = MustApply("logentries_log", s, {{"logset_id", core::Value(set_)},
                                           {"name", core::Value("access")},
                                           {"retention_period", core::Value("2W")}});
  ASSERT_NE(u, nullptr);
  EXPECT_THAT(Kinds(), ElementsAre("set_log", "get_log"));
  auto sent = Sent("set_log");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], ElementsAre(Pair("filename", ""), Pair("log_key", s->ID),
                                   Pair("name", "access"), Pair("request", "set_log"),
                                   Pair("retention", "2W"), Pair("source", "token"),
                                   Pair("type", ""), Pair("user_key", kAccountKey)));
  EXPECT_EQ(u->ID, s->ID);
  EXPECT_EQ(Attr(u, "retention_period"), "2W");
  // Two weeks are 14 days of 86400000 ms, so the emulator must end up holding 1209600000.
  EXPECT_EQ(emu_->account().LogSets()[0].logs[0].retention, 1209600000);
}

// Each case lists the requests a refresh may make for one kind of type key. The full list is
// fetched only after the default list has failed to supply the key, and a log without a type needs
// neither.
TEST_F(LogResourceTest, ReadLooksTypesUpOnlyAsFarAsNeeded) {
  struct Case {
    const char* logtype;
    std::vector<std::string> requests;
    std::string type;
  };
  // The first and last cases end differently. With no lookup the stored "kept" survives, while a
  // key that neither list knows overwrites it with an empty type.
  const Case kCases[] = {
      {"", {"get_log"}, "kept"},
      {kDefaultType, {"get_log", "list_logtypes_default"}, "apache"},
      {kFullType, {"get_log", "list_logtypes_default", "list_logtypes"}, "syslog"},
      {"no-such-type", {"get_log", "list_logtypes_default", "list_logtypes"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.logtype);
    emulator::EmuLog log;
    log.name = "outside";
    log.logtype = c.logtype;
    auto s = Seed(log);
    emu_->ClearRequests();
    auto [r, err] = Refresh("logentries_log", s);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Kinds(), c.requests);
    EXPECT_EQ(Attr(r, "type"), c.type);
    EXPECT_EQ(Attr(r, "name"), "outside");
    // The read identifies the log by its key alone; unlike the create, update and delete requests,
    // it carries no user_key.
    EXPECT_THAT(Sent("get_log")[0], ElementsAre(Pair("log_key", s->ID), Pair("request", "get_log")));
  }
}

// The service can hold a period that no name stands for. The read then fails at the translation,
// but the name and filename have already been copied, so the error arrives together with a state
// that has the new texts and the old ID.
TEST_F(LogResourceTest, ReadOfAnUnknownRetentionFailsAfterTheTextsAreRefreshed) {
  emulator::EmuLog log;
  log.name = "outside";
  log.filename = "/srv/app.log";
  // Computed as 30 times 86400000 ms. The test needs a number that matches no named period, so it
  // must change if such a period is ever added.
  log.retention = 2592000000;  // 30 days
  auto s = Seed(log);
  auto [r, err] = Refresh("logentries_log", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Unknown retention period: 2592000000");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, s->ID);
  EXPECT_EQ(Attr(r, "name"), "outside");
  EXPECT_EQ(Attr(r, "filename"), "/srv/app.log");
}

// A log that is gone is not an error: the refresh succeeds, returns no state and leaves a line in
// the log. Here the key was never added to the account, so the emulator itself gives the answer.
TEST_F(LogResourceTest, RefreshDropsALogTheServiceReportsNotFound) {
  LogCapture log;
  auto s = StateOf("9f0e-gone", {{"id", "9f0e-gone"}, {"logset_id", set_}, {"name", "gone"}});
  auto [r, err] = Refresh("logentries_log", s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(log.Count("Logentries Log Not Found - Refreshing from State"), 1);

  // The same through a refusal the service words differently, as long as it says "not found".
  emulator::EmuLog seeded;
  seeded.name = "there";
  // This log does exist in the account, so dropping it can only come from the wording of the
  // refusal set up next.
  auto t = Seed(seeded);
  Refuse("get_log", "log not found in account");
  auto [r2, err2] = Refresh("logentries_log", t);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(r2, nullptr);
  // The capture covers both refreshes, so the count adds up to 2.
  EXPECT_EQ(log.Count("Logentries Log Not Found - Refreshing from State"), 2);
}

// The words "not found" count only in the service's own refusal. The same words in the body of a
// 404 or 502 reply may come from something in between, and treating them as a missing log would
// drop a live one from the state.
TEST_F(LogResourceTest, RefreshKeepsTheLogOnOtherFailures) {
  emulator::EmuLog seeded;
  seeded.name = "there";
  auto s = Seed(seeded);
  struct Case {
    int status;
    bool refuse;
    std::string body;
    std::string error;
  };
  // The two error forms separate the paths: a bad status gives "Could not retrieve log", a refusal
  // by the service gives "failed to get log". The status of the refusal case is not used.
  const Case kCases[] = {
      {404, false, "404 page not found", "Could not retrieve log " + s->ID + ": 404 page not found"},
      {502, false, "upstream host not found", "Could not retrieve log " + s->ID + ": upstream host not found"},
      {0, true, "Permission denied", "failed to get log " + s->ID + ": Permission denied"},
  };
  LogCapture log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    if (c.refuse) {
      Refuse("get_log", c.body);
    } else {
      Answer("get_log", c.status, c.body);
    }
    auto [r, err] = Refresh("logentries_log", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, s->ID);
  }
  // Counted once after the loop, so it covers every case: none of them may log the log as missing.
  EXPECT_EQ(log.Count("Not Found"), 0);
}

TEST_F(LogResourceTest, RefreshKeepsTheLogWhenTheServiceIsUnreachable) {
  emulator::EmuLog seeded;
  seeded.name = "there";
  auto s = Seed(seeded);
  // Stopped only after seeding, since the log's key has to come from the account first. With no
  // reply at all, the refresh must report an error and keep the instance.
  emu_->Stop();
  auto [r, err] = Refresh("logentries_log", s);
  ASSERT_TRUE(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, s->ID);
}

// Moving a log means removing it and creating it anew. The removal has to name the old set, taken
// from the stored state, although the configuration already names the new one.
TEST_F(LogResourceTest, ReplacementDeletesFromTheSetTheLogIsInNow) {
  const std::string other = emu_->account().AddLogSet("other", "web-2");
  auto s = MustApply("logentries_log", nullptr, {{"logset_id", core::Value(set_)},
                                                 {"name", core::Value("access")}});
  ASSERT_NE(s, nullptr);
  emu_->ClearRequests();

  // Diff and apply are called separately here, so that the diff can be checked for the replacement
  // before it is carried out.
  auto info = InfoOf("logentries_log");
  auto [diff, derr] = provider_->Diff(info, s, ConfigOf({{"logset_id", core::Value(other)},
                                                        {"name", core::Value("access")}}));
  ASSERT_FALSE(derr) << derr.Text();
  ASSERT_NE(diff, nullptr);
  EXPECT_TRUE(diff->RequiresNew());
  auto [moved, err] = provider_->Apply(info, s, diff);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(moved, nullptr);

  // The old log is removed before the new one is created, so the replacement gets a key of its own
  // and the entries of the old log do not move with it.
  EXPECT_THAT(Kinds(), ElementsAre("rm_log", "new_log"));
  EXPECT_THAT(Sent("rm_log")[0], ElementsAre(Pair("host_key", set_), Pair("log_key", s->ID),
                                             Pair("request", "rm_log"),
                                             Pair("user_key", kAccountKey)));
  EXPECT_EQ(emulator::FieldValue(Sent("new_log")[0], "host_key"), other);
  auto sets = emu_->account().LogSets();
  EXPECT_TRUE(sets[0].logs.empty());
  ASSERT_EQ(sets[1].logs.size(), 1u);
  EXPECT_EQ(moved->ID, sets[1].logs[0].key);
  EXPECT_NE(moved->ID, s->ID);
  EXPECT_EQ(Attr(moved, "logset_id"), other);
}

// The removal request needs the set's key besides the log's. A destroy has no configuration to
// take it from, so it must come from the state.
TEST_F(LogResourceTest, DestroySendsTheStoredSet) {
  auto s = MustApply("logentries_log", nullptr, {{"logset_id", core::Value(set_)},
                                                 {"name", core::Value("access")}});
  ASSERT_NE(s, nullptr);
  emu_->ClearRequests();
  auto [gone, err] = Destroy("logentries_log", s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(gone, nullptr);
  EXPECT_THAT(Sent("rm_log"), ElementsAre(ElementsAre(Pair("host_key", set_), Pair("log_key", s->ID),
                                                      Pair("request", "rm_log"),
                                                      Pair("user_key", kAccountKey))));
  EXPECT_TRUE(emu_->account().LogSets()[0].logs.empty());
}

// The refusal comes before any key is known, so there is nothing to record and the result has no
// state.
TEST_F(LogResourceTest, FailedCreateLeavesNoInstance) {
  Refuse("new_log", "quota exceeded");
  auto [s, err] = ApplyConfig("logentries_log", nullptr, {{"logset_id", core::Value(set_)},
                                                          {"name", core::Value("access")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to create log access: quota exceeded");
  EXPECT_EQ(s, nullptr);
}

// An "ok" reply without the log (or with an empty key) must neither record an instance without
// an ID nor overwrite the state with empty texts.
TEST_F(LogResourceTest, OkRepliesWithoutTheLogAreErrors) {
  // Three ways for a reply to claim success without a usable log: the log is absent, it is a
  // string instead of an object, or it has an empty key.
  const char* kBodies[] = {R"({"response":"ok"})", R"({"response":"ok","log":"x"})",
                           R"({"response":"ok","log":{"key":"","name":"n"}})"};
  emulator::EmuLog seeded;
  seeded.name = "there";
  auto stored = Seed(seeded);
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    Answer("new_log", 200, body);
    auto [s, err] = ApplyConfig("logentries_log", nullptr, {{"logset_id", core::Value(set_)},
                                                            {"name", core::Value("access")}});
    EXPECT_TRUE(err);
    EXPECT_EQ(s, nullptr);

    Answer("get_log", 200, body);
    auto [r, rerr] = Refresh("logentries_log", stored);
    EXPECT_TRUE(rerr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, stored->ID);
    // The account says "there" and the last body says "n", so "stored" proves that the reply was
    // rejected before anything was copied from it.
    EXPECT_EQ(Attr(r, "name"), "stored");
  }
}

TEST_F(LogResourceTest, CreateWithAnUnknownRetentionSendsNothing) {
  // Validation refuses such a value first; the create still checks it before any request.
  auto d = resourceLogentriesLog()->TestResourceData();
  // Set() returns an error that is false on success; the assertions make sure the view holds the
  // values before the create runs.
  ASSERT_FALSE(d->Set("logset_id", core::Value(set_)));
  ASSERT_FALSE(d->Set("name", core::Value("access")));
  ASSERT_FALSE(d->Set("retention_period", core::Value("30D")));
  auto err = resourceLogentriesLogCreate(*d, std::any(client_));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Unknown retention period: 30D");
  EXPECT_TRUE(emu_->Requests().empty());
  // With the ID still empty, the view does not stand for an existing log.
  EXPECT_EQ(d->Id(), "");
}

// One pass reports both bad values instead of stopping at the first, and the order of the two
// errors is left open. Validation needs no help from the service, so no request may be sent.
TEST_F(LogResourceTest, ValidationReportsBothEnumerations) {
  auto r = provider_->ValidateResource(
      "logentries_log", ConfigOf({{"logset_id", core::Value(set_)},
                                  {"name", core::Value("access")},
                                  {"retention_period", core::Value("1w")},
                                  {"source", core::Value("udp")}}));
  std::vector<std::string> texts;
  for (const auto& e : r.errors) texts.push_back(e.Text());
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         "Invalid retention period: 1w (must be one of: [1W 2W 1M 2M 6M 1Y 2Y "
                         "UNLIMITED ACCOUNT_DEFAULT])",
                         "Invalid log source option: udp (must be one of: [token syslog agent api])"));
  EXPECT_TRUE(emu_->Requests().empty());
}

}  // namespace
}  // namespace logentries
