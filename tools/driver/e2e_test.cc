// le-host's commands end to end: the real plugin binary, started through the host side, over
// the in-process API emulator.

#ifdef LE_PLUGIN_PATH

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "pluginhost/capture_writer.h"
#include "tools/driver/commands.h"
#include "tools/driver/state_file.h"
#include "tools/emulator/emulator.h"

namespace driver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAccountKey[] = "5b0e2d14-e2e-key-of-the-driver-test";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DriverEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.account_key = kAccountKey;
    auto [emu, err] = emulator::Emulator::Start(o);
    ASSERT_FALSE(err) << err.Text();
    emu_ = std::move(emu);
    std::string pattern = (fs::temp_directory_path() / "le-host-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    opts_.config_path = dir_ + "/config.json";
    opts_.plugin_path = LE_PLUGIN_PATH;
    opts_.plugin_log = plugin_log_;
    // The key comes from the configuration; the environment's must not stand in for it.
    opts_.plugin_env = {"LOGENTRIES_API_URL=" + emu_->url(), "LOGENTRIES_ACCOUNT_KEY=",
                        "LOGENTRIES_CA_FILE="};
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void WriteConfig(const std::string& resources) {
    std::ofstream(opts_.config_path)
        << R"({"provider": {"account_key": ")" << kAccountKey << R"("}, )" << resources << "}";
  }

  // Runs a command; its exit status, with its output in out_ (errors in err_).
  int Run(Command c) {
    auto out = std::make_shared<pluginhost::CaptureWriter>();
    auto err = std::make_shared<pluginhost::CaptureWriter>();
    Output output(out, err);
    const int status = RunCommand(c, opts_, output);
    out_ = out->Text();
    err_ = err->Text();
    all_output_ += out_ + err_;
    return status;
  }

  std::string StatePath() const { return DefaultStatePath(opts_.config_path); }

  std::unique_ptr<emulator::Emulator> emu_;
  std::string dir_;
  CommandOptions opts_;
  std::shared_ptr<pluginhost::CaptureWriter> plugin_log_ = std::make_shared<pluginhost::CaptureWriter>();
  std::string out_, err_, all_output_;
};

constexpr char kResources[] = R"(
  "data": {"logentries_logset": {"ops": {"name": "ops"}}},
  "resource": {
    "logentries_logset": {"app": {"name": "app", "location": "dc-1"}},
    "logentries_log": {
      "web": {"logset_id": "${logentries_logset.app.id}", "name": "web", "retention_period": "1M"},
      "audit": {"logset_id": "${data.logentries_logset.ops.id}", "name": "audit-${logentries_logset.app.location}"}}})";

TEST_F(DriverEndToEndTest, PlanApplyPlanRefreshDestroy) {
  const std::string ops = emu_->account().AddLogSet("ops", "dc-9");
  WriteConfig(kResources);

  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Changes planned: 3 to create, 0 to update, 0 to delete."));
  EXPECT_THAT(out_, HasSubstr("logset_id:        \"" + ops + "\""));  // read while planning
  EXPECT_THAT(out_, HasSubstr("name:             \"audit-dc-1\""));
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);

  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 3 created, 0 updated, 0 deleted."));
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets[0].logs.size(), 1u);
  EXPECT_EQ(sets[0].logs[0].name, "audit-dc-1");
  EXPECT_EQ(sets[1].name, "app");
  EXPECT_EQ(sets[1].hostname, "dc-1");
  ASSERT_EQ(sets[1].logs.size(), 1u);
  EXPECT_EQ(sets[1].logs[0].retention, 2678400000);

  auto [state, serr] = LoadState(StatePath());
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(state.instances.size(), 4u);  // the data source's read is kept too
  const StoredInstance* web = state.Find("logentries_log.web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->state->ID, sets[1].logs[0].key);
  EXPECT_EQ(web->state->Attributes.at("logset_id"), sets[1].key);
  EXPECT_EQ(web->state->Attributes.at("token"), sets[1].logs[0].token);

  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_EQ(out_, "No changes: the stored state matches the configuration.\n");

  ASSERT_EQ(Run(Command::kRefresh), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Refresh complete! Resources: 3 refreshed, 0 removed."));

  ASSERT_EQ(Run(Command::kDestroy), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Changes planned: 0 to create, 0 to update, 3 to delete."));
  EXPECT_THAT(out_, HasSubstr("Deleted: 3."));
  sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);  // the data source's set is only read, never destroyed
  EXPECT_EQ(sets[0].key, ops);
  EXPECT_TRUE(sets[0].logs.empty());
  EXPECT_TRUE(LoadState(StatePath()).value.instances.empty());

  // The key travels to the plugin only: never into the output or the state file.
  EXPECT_THAT(all_output_, Not(HasSubstr(kAccountKey)));
  EXPECT_THAT(ReadFile(StatePath()), Not(HasSubstr(kAccountKey)));
  // The plugin's log lines stay in its log.
  EXPECT_THAT(all_output_, Not(HasSubstr("[DEBUG]")));
  EXPECT_THAT(plugin_log_->Text(), HasSubstr("[DEBUG]"));
}

TEST_F(DriverEndToEndTest, AFailedApplyKeepsWhatWasDoneAndExitsNonZero) {
  WriteConfig(R"("resource": {
    "logentries_logset": {"app": {"name": "app"}},
    "logentries_log": {"web": {"logset_id": "${logentries_logset.app.id}", "name": "web"}}})");
  emulator::Fault refuse;
  refuse.refuse = true;
  refuse.reason = "quota exceeded";
  emu_->SetFault("new_log", refuse);

  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("Error: logentries_log.web: failed to create log web: quota exceeded"));
  EXPECT_THAT(out_, Not(HasSubstr("Applied:")));
  auto [state, serr] = LoadState(StatePath());
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_EQ(state.instances.size(), 1u);
  EXPECT_EQ(state.instances.begin()->first, "logentries_logset.app");

  // Once the service accepts it, the next apply creates only what is missing.
  emu_->ClearFaults();
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 1 created, 0 updated, 0 deleted."));
  EXPECT_EQ(emu_->account().LogSets().at(0).logs.size(), 1u);
}

TEST_F(DriverEndToEndTest, InvalidConfigurationsStopBeforeAnyRequest) {
  struct Case {
    const char* resources;
    const char* want;
  };
  const Case cases[] = {
      {R"("resource": {"logentries_log": {"web": {"logset_id": "k", "name": "web", "retention_period": "1w"}}})",
       "Error: logentries_log.web: Invalid retention period: 1w"},
      {R"("resource": {"logentries_log": {"web": {"logset_id": "${logentries_logset.nope.id}", "name": "web"}}})",
       "which is not in the configuration"},
      {R"("resource": {"logentries_logset": {"a": {"name": "${logentries_logset.b.name}"}, "b": {"name": "${logentries_logset.a.name}"}}})",
       "dependency cycle: logentries_logset.a -> logentries_logset.b -> logentries_logset.a"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.resources);
    EXPECT_EQ(Run(Command::kApply), 1) << c.want;
    EXPECT_THAT(err_, HasSubstr(c.want));
  }
  EXPECT_TRUE(emu_->Requests().empty());
  EXPECT_FALSE(fs::exists(StatePath()));
}

TEST_F(DriverEndToEndTest, AStateInUseByAnotherRunIsRefused) {
  WriteConfig(R"("resource": {"logentries_logset": {"app": {"name": "app"}}})");
  const std::string lock_path = StatePath() + ".lock";
  base::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("is in use by another le-host run"));
  EXPECT_EQ(Run(Command::kPlan), 0) << err_;  // planning only reads
  held.reset();
  EXPECT_EQ(Run(Command::kApply), 0) << err_;
}

// The program itself: the demo runs every step, checks them, sends the plugin's log to
// LE_HOST_LOG only, and leaves nothing in its temporary folder's parent.
TEST(LeHostProgramTest, DemoSucceedsAndCleansUp) {
  std::string pattern = (fs::temp_directory_path() / "le-host-demo-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string tmp = pattern;
  const std::string log = tmp + ".log";
  const std::string command = "TMPDIR='" + tmp + "' LE_HOST_LOG='" + log + "' '" + LE_HOST_PATH +
                              "' demo 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
  EXPECT_THAT(output, HasSubstr("==> Step 8 of 8: Destroy everything (le-host destroy)"));
  EXPECT_THAT(output, HasSubstr("Demo complete: every step did what it should."));
  EXPECT_THAT(output, Not(HasSubstr("[DEBUG]")));
  EXPECT_THAT(output, Not(HasSubstr("[ERR]")));
  EXPECT_THAT(ReadFile(log), HasSubstr("[DEBUG]"));
  EXPECT_TRUE(fs::is_empty(tmp)) << "the demo left files in " << tmp;
  fs::remove_all(tmp);
  fs::remove(log);
}

}  // namespace
}  // namespace driver

#endif  // LE_PLUGIN_PATH
