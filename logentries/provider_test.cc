/*
 * Checks the provider from declaration to shutdown: its schema, where the account key comes from,
 * what happens without a client, and how it behaves under parallel work and a stop. The first
 * tests build their own provider and need no service. The last two use the fixture's provider and
 * emulator, so their requests travel through a real client. A configured client is taken back out
 * of the provider's meta to see which key it received.
 */
#include "logentries/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "leclient/test_fixture.h"
#include "logentries/data_source_logset.h"
#include "logentries/resource_log.h"
#include "logentries/resource_logset.h"
#include "logentries/test_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using leclient::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ProviderDeclarationTest, DeclaresTheSettingTypesAndDataSource) {
  auto p = Provider();
  EXPECT_FALSE(p->InternalValidate()) << p->InternalValidate().Text();
  // The vectors compare element by element, so the order matters too: the log type before the log
  // set.
  EXPECT_EQ(p->Resources(), (std::vector<core::ResourceType>{{"logentries_log", true},
                                                             {"logentries_logset", true}}));
  EXPECT_EQ(p->DataSources(), (std::vector<core::DataSource>{{"logentries_logset"}}));
  ASSERT_EQ(p->Schema.size(), 1u);
  const schema::Schema& key = *p->Schema.at("account_key");
  EXPECT_EQ(key.Type, schema::TypeString);
  EXPECT_TRUE(key.Required);
  EXPECT_EQ(key.Description, "The Log Entries account key.");
  EXPECT_EQ(descriptions().at("account_key"), "The Log Entries account key.");
}

// The environment is only a default: with "env-key" set and "config-key" configured, the client
// gets "config-key". A variable set to empty text counts as missing, so validation fails just as
// when it is unset.
TEST(ProviderConfigureTest, AccountKeyComesFromTheConfigurationOrTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    core::Map config;
    std::string want;  // empty: validation fails
  };
  const Case kCases[] = {
      {"env-key", {}, "env-key"},
      {"env-key", {{"account_key", core::Value("config-key")}}, "config-key"},
      {std::nullopt, {{"account_key", core::Value("config-key")}}, "config-key"},
      {std::nullopt, {}, ""},
      {"", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.want);
    // Must stay in scope through both validation and configuring, as the key's default is read
    // from the environment.
    ScopedEnv env("LOGENTRIES_ACCOUNT_KEY", c.env);
    auto p = Provider();
    auto v = p->Validate(ConfigOf(c.config));
    if (c.want.empty()) {
      ASSERT_EQ(v.errors.size(), 1u);
      EXPECT_EQ(v.errors[0].Text(), "\"account_key\": required field is not set");
      continue;
    }
    // The message is evaluated only when the check fails, so errors[0] is not touched on an empty
    // list.
    EXPECT_TRUE(v.errors.empty()) << v.errors[0].Text();
    ASSERT_FALSE(p->Configure(ConfigOf(c.config)));
    auto [client, err] = clientOf(p->Meta());
    ASSERT_FALSE(err) << err.Text();
    // Each of the four services carries its own key field, so one of them could be missed while
    // the others are right.
    EXPECT_EQ(client->Log->AccountKey, c.want);
    EXPECT_EQ(client->LogSet->AccountKey, c.want);
    EXPECT_EQ(client->LogType->AccountKey, c.want);
    EXPECT_EQ(client->User->UserKey, c.want);
  }
}

// Runs nine functions against three unusable metas, 27 calls in all, and expects the same refusal
// from each.
TEST(ProviderConfigureTest, ResourceFunctionsRefuseToRunUnconfigured) {
  using Fn = base::Error (*)(schema::ResourceData&, const std::any&, std::stop_token);
  const Fn kFns[] = {
      resourceLogentriesLogCreate,    resourceLogentriesLogRead,      resourceLogentriesLogUpdate,
      resourceLogentriesLogDelete,    resourceLogentriesLogSetCreate, resourceLogentriesLogSetRead,
      resourceLogentriesLogSetUpdate, resourceLogentriesLogSetDelete, dataSourceLogentriesLogSetRead,
  };
  // An empty value, the right type holding a null client, and a value of another type.
  const std::any kMetas[] = {std::any(), std::any(std::shared_ptr<leclient::Client>()),
                             std::any(std::string("not a client"))};
  // The log's view serves the log set functions as well, because the refusal must come before any
  // attribute matters.
  auto r = resourceLogentriesLog();
  for (Fn fn : kFns) {
    for (const std::any& meta : kMetas) {
      auto d = r->TestResourceData();
      d->SetId("k-1");
      base::Error err = fn(*d, meta, {});
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "provider is not configured");
      // An emptied ID would mean the object is gone, and a missing configuration says nothing
      // about that.
      EXPECT_EQ(d->Id(), "k-1");
    }
  }

  // The same through the provider before any configure.
  auto p = Provider();
  auto info = InfoOf("logentries_logset");
  // Planning needs no client, so the diff succeeds and the refusal comes only from the apply.
  auto [diff, derr] = p->Diff(info, nullptr, ConfigOf({{"name", core::Value("apps")}}));
  ASSERT_FALSE(derr) << derr.Text();
  auto [s, err] = p->Apply(info, nullptr, diff);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "provider is not configured");
  EXPECT_EQ(s, nullptr);
}

// Answers every question with one text and keeps the questions.
class RecordingInput : public core::UIInput {
 public:
  base::Result<std::string> Input(const core::InputOpts& opts) override {
    std::lock_guard lock(mu);
    asked.push_back(opts);
    return {"typed-key", {}};
  }
  std::mutex mu;
  std::vector<core::InputOpts> asked;
};

TEST(ProviderInputTest, AsksForAMissingKeyWithItsDescription) {
  // With the variable set, the default would supply the key and no question would be asked.
  ScopedEnv env("LOGENTRIES_ACCOUNT_KEY", std::nullopt);
  auto p = Provider();
  auto input = std::make_shared<RecordingInput>();
  auto [config, err] = p->Input(input, ConfigOf({}));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(input->asked.size(), 1u);
  EXPECT_EQ(input->asked[0].Query, "account_key");
  EXPECT_EQ(input->asked[0].Description, "The Log Entries account key.");
  ASSERT_NE(config, nullptr);
  // Configuring with the returned configuration shows that the typed answer was merged into it,
  // not just collected.
  ASSERT_FALSE(p->Configure(config));
  auto [client, cerr] = clientOf(p->Meta());
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(client->Log->AccountKey, "typed-key");
}

// One shared client serves operations on many instances at once.
TEST_F(ProviderTest, ConcurrentOperationsShareTheClient) {
  const std::string set = emu_->account().AddLogSet("apps", "dc-1");
  constexpr int kThreads = 8;
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < kThreads; ++i) {
    // The explicit async policy starts a thread for each run; a deferred one would execute inside
    // get(), one after another. Failures travel back as text and are checked on the test's thread.
    runs.push_back(std::async(std::launch::async, [this, &set, i]() -> std::string {
      const std::string name = "log-" + std::to_string(i);
      auto [s, err] = ApplyConfig("logentries_log", nullptr,
                                  {{"logset_id", core::Value(set)}, {"name", core::Value(name)},
                                   {"type", core::Value("json")}});
      if (err) return err.Text();
      auto [r, rerr] = Refresh("logentries_log", s);
      if (rerr) return rerr.Text();
      if (!r || Attr(r, "name") != name || Attr(r, "type") != "json") return "wrong state for " + name;
      return "";
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), "");
  // Eight logs in the one set show that no create was lost or repeated.
  EXPECT_EQ(emu_->account().LogSets()[0].logs.size(), static_cast<size_t>(kThreads));
}

TEST_F(ProviderTest, StopEndsARequestInFlight) {
  auto s = SlowToReadLog();
  auto refresh = std::async(std::launch::async, [&] { return Refresh("logentries_log", s); });
  // Stopping before the request has arrived would test a call refused at the start instead of one
  // cut off while waiting.
  ASSERT_TRUE(emu_->WaitForRequests(1, 60s));
  EXPECT_FALSE(provider_->Stop());
  // The bounded wait turns a stop that does not reach the request into a failed check here.
  ASSERT_EQ(refresh.wait_for(120s), std::future_status::ready);
  auto [r, err] = refresh.get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("stopped"));
  // The old state comes back beside the error, so an interrupted read is not mistaken for a
  // deleted log.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, s->ID);
}

}  // namespace
}  // namespace logentries
