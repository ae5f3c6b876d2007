// The provider service through the host's stub, against the test plugin binary.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "multierror/multierror.h"
#include "plugin/e2e_util.h"
#include "plugin/provider_records.h"

namespace plugin {
namespace {

using namespace plugin::testing;

// Each test builds its own Launched from the test binary and dispenses one provider over its
// connection, so a test may close the stub or leave the provider stopped without affecting the
// next test.
class ProviderE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<Launched>(TestBinary());
    // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which is why
    // TearDown checks host again before using it.
    ASSERT_TRUE(p_->host);
    auto [provider, err] = DispenseProvider(p_->conn());
    ASSERT_FALSE(err) << err.Text();
    provider_ = provider;
  }
  void TearDown() override {
    // The stub is released while the host is still up, so nothing in the fixture holds on to the
    // connection when Stop runs.
    provider_.reset();
    if (p_->host) {
      // The result must be 0 after every test, including those that closed the stub or provoked
      // errors.
      EXPECT_EQ(p_->host->Stop(), 0);
    }
  }

  // Raw and Config get the same values. Raw has to be copied first, because the move into Config
  // leaves the parameter without usable contents.
  static core::ResourceConfigPtr Config(core::Map values) {
    auto c = std::make_shared<core::ResourceConfig>();
    c->Raw = values;
    c->Config = std::move(values);
    return c;
  }
  // The Id is only a label made from the type, so "test_thing" gives "test_thing.x"; the tests
  // pick the plugin's behaviour through the type.
  static core::InstanceInfoPtr Info(const std::string& type) {
    auto info = std::make_shared<core::InstanceInfo>();
    info->Id = type + ".x";
    info->Type = type;
    return info;
  }

  std::unique_ptr<Launched> p_;
  std::shared_ptr<ResourceProvider> provider_;
};

// Turns errors into their texts so that whole lists can be compared with one EXPECT_EQ, in order.
std::vector<std::string> Texts(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

TEST_F(ProviderE2ETest, ListsTypes) {
  // The comparison covers order as well as content. The false flag of test_other is a zero field,
  // so it is omitted on the wire and must still decode as false.
  EXPECT_EQ(provider_->Resources(),
            (std::vector<core::ResourceType>{{"test_thing", true}, {"test_other", false}}));
  EXPECT_EQ(provider_->DataSources(), std::vector<core::DataSource>{{"test_data"}});
}

TEST_F(ProviderE2ETest, ValidationResults) {
  // Nothing to report: both lists arrive absent and come back empty.
  auto none = provider_->Validate(Config({}));
  EXPECT_TRUE(none.warnings.empty());
  EXPECT_TRUE(none.errors.empty());

  // The configuration steers the answer: the two warnings come back as given, and 3 yields three
  // errors.
  auto some = provider_->Validate(Config({{"warnings", core::List{"w1", "w2"}}, {"errors", 3}}));
  EXPECT_EQ(some.warnings, (std::vector<std::string>{"w1", "w2"}));
  std::vector<std::string> texts = Texts(some.errors);
  // This has to be fatal, since the lines below index texts up to 2.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "e1");
  EXPECT_EQ(texts[1], "e2");
  // The error list crosses as its formatted text, naming both of its errors.
  EXPECT_EQ(texts[2], multierror::ListFormatFunc({base::Error::New("x"), base::Error::New("y")}));
  // Whatever type an error had inside the plugin, the host sees a BasicError holding its text.
  for (const auto& e : some.errors) EXPECT_NE(e.As<BasicError>(), nullptr);

  // A known type with an empty configuration passes. An unknown type is reported as a validation
  // error in a successful reply, not as a failed call.
  EXPECT_TRUE(provider_->ValidateResource("test_thing", Config({})).errors.empty());
  EXPECT_EQ(Texts(provider_->ValidateResource("nope", Config({})).errors),
            std::vector<std::string>{"unknown resource type: nope"});
  EXPECT_EQ(Texts(provider_->ValidateDataSource("nope", Config({})).errors),
            std::vector<std::string>{"unknown data source: nope"});
}

TEST_F(ProviderE2ETest, ConfigureAndStop) {
  EXPECT_FALSE(provider_->Configure(Config({})));
  // A null configuration is an absent reference on the wire and must be accepted just like an
  // empty one.
  EXPECT_FALSE(provider_->Configure(nullptr));
  EXPECT_EQ(provider_->Configure(Config({{"fail", "bad key"}})).Text(),
            "configure failed: bad key");
  EXPECT_FALSE(provider_->Stop());
}

TEST_F(ProviderE2ETest, ApplyReturnsPartialStateBesideTheError) {
  // Both halves of the result are filled. The stub must pass the state on even when the reply has
  // an error, or the caller would lose what was already created.
  auto [state, err] = provider_->Apply(Info("test_fail"), nullptr, nullptr);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->ID, "partial");
  EXPECT_EQ(err.Text(), "failed to create thing: bad");

  auto diff = std::make_shared<core::InstanceDiff>();
  auto attr = std::make_shared<core::ResourceAttrDiff>();
  attr->New = "v";
  diff->Attributes["a"] = attr;
  // With no prior state, the one attribute in the diff, "a" with New "v", must come back as the
  // attribute "a" of a state whose ID is "new".
  auto [made, merr] = provider_->Apply(Info("test_thing"), nullptr, diff);
  ASSERT_FALSE(merr) << merr.Text();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ID, "new");
  EXPECT_EQ(made->Attributes["a"], "v");
}

TEST_F(ProviderE2ETest, DiffRefreshImportAndData) {
  auto [diff, err] = provider_->Diff(Info("test_thing"), nullptr, Config({{"a", "z"}}));
  ASSERT_FALSE(err);
  ASSERT_NE(diff, nullptr);
  // Checked fatally because operator[] on a missing key would add a null entry, which the next
  // line would dereference.
  ASSERT_TRUE(diff->Attributes.count("a"));
  EXPECT_EQ(diff->Attributes["a"]->New, "z");
  // When planning fails there is no partial result: the diff stays null beside the error.
  auto [nodiff, derr] = provider_->Diff(Info("test_fail"), nullptr, nullptr);
  EXPECT_EQ(nodiff, nullptr);
  EXPECT_EQ(derr.Text(), "cannot plan");

  // A state with the ID "gone" refreshes to a null state without an error, so callers must read
  // null here as a valid answer and not as a failure.
  auto gone = std::make_shared<core::InstanceState>();
  gone->ID = "gone";
  auto [refreshed, rerr] = provider_->Refresh(Info("test_thing"), gone);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(refreshed, nullptr);

  // One import id can yield several states: "k" gives two, and the second is "k-2".
  auto [states, ierr] = provider_->ImportState(Info("test_thing"), "k");
  ASSERT_FALSE(ierr);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]->ID, "k-2");

  // Reading data takes two calls: the diff returned by the first is the input of the second.
  auto [ddiff, dderr] = provider_->ReadDataDiff(Info("test_data"), Config({}));
  ASSERT_FALSE(dderr);
  ASSERT_NE(ddiff, nullptr);
  auto [dstate, dserr] = provider_->ReadDataApply(Info("test_data"), ddiff);
  ASSERT_FALSE(dserr);
  ASSERT_NE(dstate, nullptr);
  EXPECT_EQ(dstate->ID, "data");
}

// The host's input object, answering from a table.
class TableInput final : public core::UIInput {
 public:
  explicit TableInput(std::map<std::string, std::string> answers, base::Error fail = {})
      : answers_(std::move(answers)), fail_(std::move(fail)) {}
  base::Result<std::string> Input(const core::InputOpts& opts) override {
    // Recorded before the failure check, so a question that ends in an error is logged too.
    // Entries look like "name|name?" and keep the order of asking.
    asked.push_back(opts.Id + "|" + opts.Query);
    if (fail_) return {"", fail_};
    // An Id missing from the table gives an empty answer through operator[]; this is how "region"
    // comes to be answered with nothing.
    return {answers_[opts.Id], base::Error()};
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> answers_;
  base::Error fail_;
};

TEST_F(ProviderE2ETest, InputCallbackRoundTrip) {
  auto input = std::make_shared<TableInput>(std::map<std::string, std::string>{{"name", "app"}});
  auto [config, err] = provider_->Input(input, Config({{"keep", 1}}));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Config["name"], core::Value("app"));
  // An empty answer travels as an absent value and arrives as the empty text.
  EXPECT_EQ(config->Config["region"], core::Value(""));
  // Values already in the configuration must survive the round trip beside the answers.
  EXPECT_EQ(config->Config["keep"], core::Value(1));
  EXPECT_EQ(input->asked, (std::vector<std::string>{"name|name?", "region|region?"}));

  // Each Input uses a fresh id and stream; a second round works the same.
  auto [again, aerr] = provider_->Input(input, nullptr);
  // This round passes no configuration at all, which must work as well.
  EXPECT_FALSE(aerr) << aerr.Text();
}

TEST_F(ProviderE2ETest, InputCallbackFailureReachesTheProvider) {
  // The error crosses twice, first to the plugin as the answer to its question and then back in
  // the reply to Input, and its text must survive both trips.
  auto input = std::make_shared<TableInput>(std::map<std::string, std::string>{},
                                            base::Error::New("no terminal"));
  auto [config, err] = provider_->Input(input, nullptr);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(err.Text(), "no terminal");
}

// An InputId the host never serves: the plugin's dial ends when the host's broker drops the
// unclaimed stream, and the reply carries that error and no configuration.
TEST_F(ProviderE2ETest, InputWithAnUnservedId) {
  // The arguments are built by hand because the stub's own Input serves the id it sends, so it
  // could not produce this case.
  ResourceProviderInputArgs args;
  args.InputId = 999;
  ResourceProviderInputResponse reply;
  // The call itself succeeds; the failed dial is reported inside the reply, in its Error field.
  ASSERT_FALSE(provider_->Client->Call("Plugin.Input", args, reply));
  EXPECT_EQ(reply.Config, nullptr);
  ASSERT_NE(reply.Error, nullptr);
  EXPECT_FALSE(reply.Error->Message.empty());
}

TEST_F(ProviderE2ETest, UnknownOperationKeepsTheStreamServing) {
  rpc::Empty reply;
  base::Error err = provider_->Client->Call("Plugin.Nope", rpc::Empty{}, reply);
  // The type matters here: ServerError marks an error answered by the other side, as opposed to a
  // broken connection.
  ASSERT_NE(err.As<rpc::ServerError>(), nullptr) << err.Text();
  EXPECT_EQ(err.Text(), "rpc: can't find method Plugin.Nope");
  // A body that does not decode into the argument is answered too.
  auto [body, rerr] = provider_->Client->CallRaw("Plugin.Validate", std::string("\x01", 1));
  EXPECT_NE(rerr.As<rpc::ServerError>(), nullptr);
  // An ordinary call on the same client must still succeed after both rejected requests.
  EXPECT_EQ(provider_->Resources().size(), 2u);
}

// Failures of the call itself: errors, one-element error lists, empty type lists.
TEST_F(ProviderE2ETest, RpcFailuresBecomeOperationErrors) {
  // Once the stub is closed, every call below fails before any reply arrives, so each result shows
  // how the stub reports a failed call.
  provider_->Close();
  EXPECT_TRUE(provider_->Resources().empty());
  EXPECT_TRUE(provider_->DataSources().empty());
  auto v = provider_->Validate(Config({}));
  EXPECT_TRUE(v.warnings.empty());
  EXPECT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(provider_->ValidateResource("test_thing", nullptr).errors.size(), 1u);
  EXPECT_TRUE(provider_->Configure(nullptr));
  EXPECT_TRUE(provider_->Stop());
  auto [state, err] = provider_->Apply(Info("test_thing"), nullptr, nullptr);
  EXPECT_EQ(state, nullptr);
  EXPECT_TRUE(err);
  auto [cfg, ierr] = provider_->Input(std::make_shared<TableInput>(std::map<std::string, std::string>{}), nullptr);
  EXPECT_TRUE(ierr);
}

// Stop reaches a provider while another call of the same provider runs.
TEST_F(ProviderE2ETest, StopArrivesDuringACall) {
  // The async policy forces a separate thread. With the default policy, Apply could be deferred
  // until slow.get(), and the two calls would not overlap.
  auto slow = std::async(std::launch::async,
                         [&] { return provider_->Apply(Info("test_slow"), nullptr, nullptr); });
  // Stop may come before the slow call has started waiting; the provider keeps the flag.
  EXPECT_FALSE(provider_->Stop());
  // If calls were served strictly one after another, a Stop sent behind the slow Apply would wait
  // for it and neither would finish.
  auto [state, err] = slow.get();
  EXPECT_EQ(err.Text(), "stopped");
}

}  // namespace
}  // namespace plugin
