// The whole plugin: the real binary started through the host side, its provider dispensed and
// driven over RPC, talking to the emulator over loopback HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "plugin/host.h"
#include "rpc/records.h"
#include "pluginhost/capture_writer.h"
#include "pluginhost/host_client.h"
#include "pluginhost/test_util.h"
#include "logentries/e2e_fixture.h"

namespace logentries {
namespace {

using namespace logentries::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST_F(EndToEndTest, OffersTheLogentriesTypes) {
  EXPECT_EQ(stub_->Resources(), (std::vector<core::ResourceType>{{"logentries_log", true},
                                                                 {"logentries_logset", true}}));
  EXPECT_EQ(stub_->DataSources(), (std::vector<core::DataSource>{{"logentries_logset"}}));
}

TEST_F(EndToEndTest, OperationsBeforeConfigureFail) {
  auto [s, err] = ApplyConfig("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "provider is not configured");
  EXPECT_TRUE(emu_->Requests().empty());
}

TEST_F(EndToEndTest, LogSetCreateRefreshUpdateDelete) {
  Configure();
  auto s = MustApply("logentries_logset", nullptr, {{"name", core::Value("apps")}});
  ASSERT_NE(s, nullptr);
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(s->ID, sets[0].key);
  EXPECT_EQ(sets[0].hostname, "nonlocation");
  EXPECT_EQ(Attr(s, "location"), "nonlocation");
  EXPECT_EQ(emulator::FieldValue(Sent("register")[0], "user_key"), kAccountKey);

  auto [r, rerr] = Refresh("logentries_logset", s);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, s->ID);
  EXPECT_EQ(r->Attributes, s->Attributes);

  auto u = MustApply("logentries_logset", r,
                     {{"name", core::Value("apps")}, {"location", core::Value("dc-2")}});
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->ID, s->ID);
  EXPECT_EQ(Attr(u, "location"), "dc-2");
  EXPECT_EQ(emu_->account().LogSets()[0].hostname, "dc-2");
  EXPECT_EQ(emulator::FieldValue(Sent("set_host")[0], "hostname"), "dc-2");

  auto [gone, derr] = Destroy("logentries_logset", u);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(emu_->account().LogSets().empty());

  // Now gone from the account, a refresh drops it.
  auto [dropped, ferr] = Refresh("logentries_logset", u);
  EXPECT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(dropped, nullptr);
  EXPECT_TRUE(log_->WaitFor("Logentries LogSet Not Found - Refreshing from State", 60s))
      << log_->Text();
}

TEST_F(EndToEndTest, LogCreateRefreshUpdateReplaceDelete) {
  Configure();
  const std::string first = emu_->account().AddLogSet("apps", "dc-1");
  const std::string second = emu_->account().AddLogSet("db", "dc-2");
  auto s = MustApply("logentries_log", nullptr,
                     {{"logset_id", core::Value(first)},
                      {"name", core::Value("access")},
                      {"retention_period", core::Value("1M")},
                      {"type", core::Value("nginx")}});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(emulator::FieldValue(Sent("new_log")[0], "retention"), "2678400000");
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets[0].logs.size(), 1u);
  EXPECT_EQ(s->ID, sets[0].logs[0].key);
  EXPECT_EQ(Attr(s, "token"), sets[0].logs[0].token);
  EXPECT_EQ(Attr(s, "retention_period"), "1M");
  EXPECT_EQ(Attr(s, "type"), "nginx");
  EXPECT_EQ(Attr(s, "source"), "token");

  emu_->ClearRequests();
  auto [r, rerr] = Refresh("logentries_log", s);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Attributes, s->Attributes);
  EXPECT_THAT(Kinds(), ElementsAre("get_log", "list_logtypes_default"));

  auto u = MustApply("logentries_log", r,
                     {{"logset_id", core::Value(first)},
                      {"name", core::Value("access-v2")},
                      {"retention_period", core::Value("2W")},
                      {"type", core::Value("nginx")}});
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->ID, s->ID);
  EXPECT_EQ(Attr(u, "name"), "access-v2");
  EXPECT_EQ(Attr(u, "retention_period"), "2W");
  EXPECT_EQ(emulator::FieldValue(Sent("set_log")[0], "retention"), "2W");

  // Moving it to the other set replaces it: deleted from the set it is in, created in the new.
  emu_->ClearRequests();
  auto m = MustApply("logentries_log", u,
                     {{"logset_id", core::Value(second)},
                      {"name", core::Value("access-v2")},
                      {"retention_period", core::Value("2W")},
                      {"type", core::Value("nginx")}});
  ASSERT_NE(m, nullptr);
  EXPECT_THAT(Kinds(), ElementsAre("rm_log", "new_log", "list_logtypes_default"));
  EXPECT_EQ(emulator::FieldValue(Sent("rm_log")[0], "host_key"), first);
  sets = emu_->account().LogSets();
  EXPECT_TRUE(sets[0].logs.empty());
  ASSERT_EQ(sets[1].logs.size(), 1u);
  EXPECT_EQ(m->ID, sets[1].logs[0].key);
  EXPECT_EQ(Attr(m, "logset_id"), second);

  auto [gone, derr] = Destroy("logentries_log", m);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(emu_->account().LogSets()[1].logs.empty());

  auto [dropped, ferr] = Refresh("logentries_log", m);
  EXPECT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(dropped, nullptr);
  EXPECT_TRUE(log_->WaitFor("Logentries Log Not Found - Refreshing from State", 60s))
      << log_->Text();
}

TEST_F(EndToEndTest, LogValidationAndServiceErrorsReachTheHost) {
  Configure();
  auto v = stub_->ValidateResource("logentries_log",
                                   ConfigOf({{"logset_id", core::Value("k")},
                                             {"name", core::Value("access")},
                                             {"source", core::Value("udp")}}));
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].Text(),
            "Invalid log source option: udp (must be one of: [token syslog agent api])");

  const std::string set = emu_->account().AddLogSet("apps", "dc-1");
  Refuse("new_log", "quota exceeded");
  auto [s, err] = ApplyConfig("logentries_log", nullptr,
                              {{"logset_id", core::Value(set)}, {"name", core::Value("access")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to create log access: quota exceeded");
  EXPECT_EQ(s, nullptr);
}

TEST_F(EndToEndTest, StopEndsARequestInFlight) {
  Configure();
  auto s = SlowToReadLog();
  auto refresh = std::async(std::launch::async, [&] { return Refresh("logentries_log", s); });
  ASSERT_TRUE(emu_->WaitForRequests(1, 60s));
  EXPECT_FALSE(stub_->Stop());
  ASSERT_EQ(refresh.wait_for(120s), std::future_status::ready);
  auto [r, err] = refresh.get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("stopped"));
}

// Import takes an object of the account by its key; the refresh that follows fills the state,
// a log's set included although the log's own reply does not name it.
TEST_F(EndToEndTest, ImportAdoptsASetAndALogByTheirKeys) {
  Configure();
  emu_->account().AddLogSet("other", "dc-9");
  const std::string set = emu_->account().AddLogSet("apps", "dc-1");
  emulator::EmuLog l;
  l.name = "access";
  l.retention = 604800000;
  const std::string log = emu_->account().AddLog(set, l);

  struct Case {
    std::string type, id;
    std::map<std::string, std::string> want;
  };
  const Case kCases[] = {
      {"logentries_logset", set, {{"id", set}, {"location", "dc-1"}}},
      {"logentries_log", log,
       {{"id", log}, {"logset_id", set}, {"name", "access"}, {"retention_period", "1W"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    auto [states, err] = stub_->ImportState(InfoOf(c.type), c.id);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]->ID, c.id);
    auto [r, rerr] = Refresh(c.type, states[0]);
    ASSERT_FALSE(rerr) << rerr.Text();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, c.id);
    for (const auto& [k, v] : c.want) EXPECT_EQ(Attr(r, k), v) << k;
  }
  // A key the account does not have imports nothing that survives its refresh.
  auto [states, err] = stub_->ImportState(InfoOf("logentries_log"), "no-such-log");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(states.size(), 1u);
  auto [r, rerr] = Refresh("logentries_log", states[0]);
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(r, nullptr);
}

TEST_F(EndToEndTest, DataSourceReadsASetByName) {
  Configure();
  emu_->account().AddLogSet("other", "dc-9");
  const std::string key = emu_->account().AddLogSet("apps", "dc-1");
  auto v = stub_->ValidateDataSource("logentries_logset", ConfigOf({{"name", core::Value("apps")}}));
  EXPECT_TRUE(v.errors.empty());

  auto [s, err] = ReadData("logentries_logset", {{"name", core::Value("apps")}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID, key);
  EXPECT_EQ(Attr(s, "location"), "dc-1");

  auto [none, nerr] = ReadData("logentries_logset", {{"name", core::Value("nope")}});
  EXPECT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(none, nullptr);
}

// The plugin's thread count.
int ThreadsOf(pid_t pid) {
  return pluginhost::testing::CountEntries("/proc/" + std::to_string(pid) + "/task");
}

// Bodies that are not the operation's argument: broken, of the wrong kind, or built to make a
// decoder overreach. Every operation answers each with an error and goes on serving.
TEST_F(EndToEndTest, GarbageArgumentsAreAnsweredAndServingGoesOn) {
  Configure();
  auto [raw, err] = host_->connection().Dispense("provider");
  ASSERT_FALSE(err) << err.Text();

  const std::string kBodies[] = {
      "",                                                // no item at all
      "\xff"s,                                           // a lone break
      "\x9f\x00\xff"s,                                   // indefinite array
      "\xa1\x64" "Info\x05"s,                             // Info of the wrong kind
      "\xa1\x64" "Info\xa1\x64" "Type\x18\x2a"s,           // Type of the wrong kind
      "\xa1\x66" "Config\xa1\x63" "Raw\x9b\xff\xff\xff\xff\xff\xff\xff\xff"s,  // 2^64 items
      "\xbb\x7f\xff\xff\xff\xff\xff\xff\xff"s,               // a map of 2^63 entries
      "\x7b\x00\x00\x00\x01\x00\x00\x00\x00"s,               // text longer than the part
      "\xc1\x00"s,                                       // a tag
      "\xf7"s,                                           // undefined
      "\xa0\x00"s,                                       // a record and a stray item after it
      std::string(300, '\x81') + "\x00"s,                 // deeper than the decoder allows
  };
  const char* kMethods[] = {"Plugin.Validate",     "Plugin.ValidateResource", "Plugin.Configure",
                            "Plugin.Apply",        "Plugin.Diff",             "Plugin.Refresh",
                            "Plugin.ImportState",  "Plugin.ValidateDataSource",
                            "Plugin.ReadDataDiff", "Plugin.ReadDataApply",    "Plugin.Input",
                            "Plugin.NoSuchOperation"};
  for (const char* method : kMethods) {
    for (size_t i = 0; i < std::size(kBodies); ++i) {
      SCOPED_TRACE(::testing::Message() << method << " body " << i);
      auto call = std::async(std::launch::async, [&, c = raw] { return c->CallRaw(method, kBodies[i]); });
      ASSERT_EQ(call.wait_for(120s), std::future_status::ready) << "no answer";
      auto [reply, cerr] = call.get();
      // Bodies 3 and 4 are sound records; only operations whose argument has an Info field
      // must refuse them (others ignore the unknown key and answer in their reply).
      const std::string m = method;
      const bool has_info = m == "Plugin.Apply" || m == "Plugin.Diff" || m == "Plugin.Refresh" ||
                            m == "Plugin.ImportState" || m == "Plugin.ReadDataDiff" ||
                            m == "Plugin.ReadDataApply" || m == "Plugin.NoSuchOperation";
      if (i != 3 && i != 4) {
        EXPECT_TRUE(cerr) << "accepted as an argument";
      } else if (has_info) {
        EXPECT_TRUE(cerr) << "Info of the wrong kind accepted";
      }
    }
  }
  // The same stream and the provider's own stream still serve, and no request went out.
  std::vector<core::ResourceType> types;
  EXPECT_FALSE(raw->Call("Plugin.Resources", rpc::Empty{}, types));
  EXPECT_EQ(types.size(), 2u);
  EXPECT_EQ(stub_->Resources().size(), 2u);
  EXPECT_TRUE(emu_->Requests().empty());
  raw->Close();
}

// A host that goes away in the middle of a call: the call fails on the host's side, the plugin
// goes on serving its other connection, and the provider of the cut stream is stopped, so its
// API request and everything the cut connection had end while the API is still silent.
TEST_F(EndToEndTest, ConnectionCutMidCallLeavesThePluginServing) {
  Configure();
  const pid_t pid = host_->process().pid();
  // The lowest count over a short while: tasks of the calls so far end on their own time.
  int baseline = ThreadsOf(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(25ms);
    baseline = std::min(baseline, ThreadsOf(pid));
  }
  ASSERT_GT(baseline, 0);

  auto s = SlowToReadLog();
  {
    auto [conn, cerr] = pluginhost::HostConnection::Connect(host_->handshake().address, {});
    ASSERT_FALSE(cerr) << cerr.Text();
    auto [other, derr] = plugin::DispenseProvider(*conn);
    ASSERT_FALSE(derr) << derr.Text();
    ASSERT_FALSE(other->Configure(ConfigOf({})));
    auto refresh = std::async(std::launch::async, [&, other = other] {
      return other->Refresh(InfoOf("logentries_log"), s);
    });
    ASSERT_TRUE(emu_->WaitForRequests(1, 60s));
    conn->Close();
    ASSERT_EQ(refresh.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(refresh.get().err) << "the call survived its connection";
  }
  EXPECT_EQ(stub_->Resources().size(), 2u);

  int now = ThreadsOf(pid);
  for (int i = 0; i < 1200 && now > baseline; ++i) {
    std::this_thread::sleep_for(50ms);
    now = ThreadsOf(pid);
  }
  EXPECT_LE(now, baseline);
  EXPECT_EQ(Sent("get_log").size(), 1u);
}

}  // namespace
}  // namespace logentries
