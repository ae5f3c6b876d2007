// le-host's commands end to end: the real plugin binary, started through the host side, over
// the in-process API emulator.

#ifdef LE_PLUGIN_PATH

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "pluginhost/capture_writer.h"
#include "tools/driver/commands.h"
#include "tools/driver/e2e_fixture.h"
#include "tools/driver/le_host_process.h"
#include "tools/driver/state_file.h"
#include "tools/emulator/emulator.h"

namespace driver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAccountKey[] = "5b0e2d14-e2e-key-of-the-driver-test";

class DriverEndToEndTest : public LeHostTest {
 protected:
  DriverEndToEndTest() : LeHostTest(kAccountKey, "le-host-e2e") {}

  void SetUp() override {
    LeHostTest::SetUp();
    if (HasFatalFailure()) return;
    opts_.config_path = dir_ + "/config.json";
  }

  void WriteConfig(const std::string& resources) {
    std::ofstream(opts_.config_path)
        << R"({"provider": {"account_key": ")" << kAccountKey << R"("}, )" << resources << "}";
  }

  std::string StatePath() const { return DefaultStatePath(opts_.config_path); }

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
      {R"("resource": {"logentries_logset": {"prod": {"name": "prod"}},
                       "logentries_log": {"web": {"logset_id": "${logentries_logset.prod.idd}", "name": "web"}}})",
       "logentries_log.web: the reference \"${logentries_logset.prod.idd}\": logentries_logset.prod "
       "has no attribute \"idd\" (it has: id, location, name)"},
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

// A plugin that cannot be started is a clear error, not a crash.
TEST_F(DriverEndToEndTest, APluginThatCannotStartIsReported) {
  WriteConfig(R"("resource": {"logentries_logset": {"app": {"name": "app"}}})");
  const std::string text_file = dir_ + "/not-a-program";
  std::ofstream(text_file) << "text\n";
  struct Case {
    std::string plugin, want;
  } cases[] = {
      {dir_ + "/nonexistent", "No such file or directory"},
      {text_file, "Permission denied"},
      {dir_, "Permission denied"},
  };
  for (const Case& c : cases) {
    opts_.plugin_path = c.plugin;
    EXPECT_EQ(Run(Command::kPlan), 1) << c.plugin;
    EXPECT_THAT(err_, HasSubstr("starting the plugin " + c.plugin + ": ")) << c.plugin;
    EXPECT_THAT(err_, HasSubstr(c.want)) << c.plugin;
  }
}

// A log set with three logs; `set` names the set.
std::string ThreeLogs(const std::string& set) {
  std::string logs;
  for (const char* name : {"web1", "web2", "web3"}) {
    logs += fmt::format(R"({}"{}": {{"logset_id": "${{logentries_logset.{}.id}}", "name": "{}"}})",
                        logs.empty() ? "" : ", ", name, set, name);
  }
  return fmt::format(R"("resource": {{"logentries_logset": {{"{}": {{"name": "{}"}}}},
                     "logentries_log": {{{}}}}})",
                     set, set, logs);
}

// Waits, at a short pace, until `done` holds; false after 30 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

size_t Received(const emulator::Emulator& emu, const std::string& field, const std::string& value) {
  size_t n = 0;
  for (const auto& r : emu.Requests()) {
    for (const auto& [k, v] : r.fields) n += k == field && v == value;
  }
  return n;
}

size_t LogsIn(emulator::Emulator& emu, const std::string& set) {
  for (const auto& s : emu.account().LogSets()) {
    if (s.name == set) return s.logs.size();
  }
  return 0;
}

// An interrupt while a create is under way, sent to le-host alone or to its whole process
// group (as a terminal's Ctrl-C is): the create finishes and is recorded, nothing new starts,
// and the next apply makes only what is missing: never a duplicate. A second interrupt ends
// the run with 130 and still keeps what was created.
TEST_F(DriverEndToEndTest, InterruptsKeepWhatWasCreated) {
  struct Case {
    const char* name;
    bool group;
    int interrupts;
    int want_status;
  } cases[] = {
      {"once-alone", false, 1, 1},
      {"once-group", true, 1, 1},
      {"twice-alone", false, 2, 130},
      {"twice-group", true, 2, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.config_path = dir_ + "/" + c.name + ".json";
    WriteConfig(ThreeLogs(c.name));
    emulator::Fault slow;
    slow.delay = std::chrono::milliseconds(1500);
    emu_->SetFault("new_log", slow);
    emu_->ClearRequests();
    const std::string output = dir_ + "/" + c.name + ".out";
    // One operation at a time: the logs after web1 are the ones the interrupt keeps from
    // starting.
    LeHostProcess run({"apply", "--auto-approve", "--parallelism", "1", "--config",
                       opts_.config_path, "--plugin", LE_PLUGIN_PATH},
                      {"LOGENTRIES_API_URL=" + emu_->url(), "LOGENTRIES_CA_FILE="}, output);
    ASSERT_TRUE(Eventually([&] { return Received(*emu_, "name", "web1") > 0; }))
        << run.Output();
    const pid_t target = c.group ? -run.pid() : run.pid();
    ASSERT_EQ(::kill(target, SIGINT), 0) << std::strerror(errno);
    if (c.interrupts == 2) {
      ASSERT_TRUE(Eventually([&] { return run.Output().find("Interrupt received") != std::string::npos; }));
      ASSERT_EQ(::kill(target, SIGINT), 0);
    }
    EXPECT_EQ(run.Wait(), c.want_status) << run.Output();
    const std::string said = run.Output();
    EXPECT_THAT(said, HasSubstr("stopping the running operations (interrupt again to end at once)"));
    EXPECT_THAT(said, HasSubstr("logentries_log.web1: created"));
    EXPECT_THAT(said, Not(HasSubstr("web2: creating")));

    auto [state, serr] = LoadState(DefaultStatePath(opts_.config_path));
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_NE(state.Find("logentries_log.web1"), nullptr) << said;
    EXPECT_EQ(LogsIn(*emu_, c.name), 1u);
    EXPECT_FALSE(fs::exists(JournalPath(DefaultStatePath(opts_.config_path))));

    emu_->ClearFaults();
    ASSERT_EQ(Run(Command::kApply), 0) << err_;
    EXPECT_THAT(out_, HasSubstr("Applied: 2 created, 0 updated, 0 deleted."));
    EXPECT_EQ(LogsIn(*emu_, c.name), 3u);
  }
}

// An interrupt while the stored resources are read again before the plan: the reads already
// answered are kept, nothing is planned or changed, and the state stays whole.
TEST_F(DriverEndToEndTest, AnInterruptDuringTheFreshReadChangesNothing) {
  WriteConfig(ThreeLogs("app"));
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  WriteConfig(R"("resource": {})");  // the next apply would destroy everything
  emulator::Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  emu_->SetFault("*", slow);
  emu_->ClearRequests();
  LeHostProcess run({"apply", "--auto-approve", "--parallelism", "1", "--config",
                     opts_.config_path, "--plugin", LE_PLUGIN_PATH},
                    {"LOGENTRIES_API_URL=" + emu_->url(), "LOGENTRIES_CA_FILE="},
                    dir_ + "/run.out");
  ASSERT_TRUE(Eventually([&] { return emu_->RequestCount() > 0; })) << run.Output();
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  EXPECT_EQ(run.Wait(), 1) << run.Output();
  EXPECT_THAT(run.Output(), HasSubstr("interrupted while reading the stored resources"));
  EXPECT_THAT(run.Output(), Not(HasSubstr("destroying")));
  emu_->ClearFaults();
  EXPECT_EQ(LogsIn(*emu_, "app"), 3u);
  EXPECT_EQ(LoadState(StatePath()).value.instances.size(), 4u);
}

// A run killed outright leaves its journal; the next run takes every recorded change from
// it before it plans, so what the killed run created is neither lost nor made twice.
TEST_F(DriverEndToEndTest, AKilledRunsJournalIsFoldedByTheNextRun) {
  WriteConfig(ThreeLogs("app"));
  emulator::Fault slow;
  slow.delay = std::chrono::milliseconds(30000);
  emu_->SetFault("new_log", slow);  // the logs are held up until the run is gone
  LeHostProcess run({"apply", "--auto-approve", "--config", opts_.config_path, "--plugin",
                     LE_PLUGIN_PATH},
                    {"LOGENTRIES_API_URL=" + emu_->url(), "LOGENTRIES_CA_FILE="},
                    dir_ + "/run.out");
  const std::string journal = JournalPath(StatePath());
  ASSERT_TRUE(Eventually([&] { return ReadFile(journal).find("logentries_logset") != std::string::npos; }))
      << run.Output();
  ASSERT_TRUE(Eventually([&] { return Received(*emu_, "name", "web1") > 0; })) << run.Output();
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.Wait(), 128 + SIGKILL);
  emu_->ClearFaults();
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(StatePath()));  // the run never got to save the state file

  // A plan reads the journal too, and leaves it for a run that holds the lock.
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_THAT(err_, HasSubstr("of a run that did not end"));
  EXPECT_THAT(out_, Not(HasSubstr("+ logentries_logset.app")));
  EXPECT_THAT(out_, HasSubstr("+ logentries_log.web3"));
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 3 created, 0 updated, 0 deleted."));
  EXPECT_FALSE(fs::exists(journal));
  auto state = LoadState(StatePath()).value;
  EXPECT_EQ(state.instances.size(), 4u);
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);  // the set was not made twice
}

// A state file on a file system that fills up: the operations that finished are never lost.
// No new operation starts once recording fails, the whole state goes to the fallback file
// beside the configuration, named in the error, and a run from that file makes only what
// is missing.
TEST_F(DriverEndToEndTest, AStateThatCannotBeRecordedGoesToTheFallbackFile) {
  const std::string small = dir_ + "/small";
  fs::create_directory(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0)
      << "mounting a small tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  std::string logs;
  for (int i = 0; i < 60; ++i) {
    logs += fmt::format(R"({}"log{}": {{"logset_id": "${{logentries_logset.app.id}}", "name": "log{}"}})",
                        i ? ", " : "", i, i);
  }
  WriteConfig(R"("resource": {"logentries_logset": {"app": {"name": "app"}},
                 "logentries_log": {)" + logs + "}}");
  opts_.state_path = small + "/app.state.json";
  EXPECT_EQ(Run(Command::kApply), 1);
  const std::string fallback = dir_ + "/config.state.fallback.json";
  EXPECT_THAT(err_, HasSubstr("No space left on device"));
  EXPECT_THAT(err_, HasSubstr(fallback));
  const size_t created = LogsIn(*emu_, "app");
  EXPECT_GT(created, 0u);
  EXPECT_LT(created, 60u);  // the run stopped starting operations
  auto [saved, serr] = LoadState(fallback);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(saved.instances.size(), created + 1);  // every log made, and the set

  opts_.state_path = dir_ + "/recovered.state.json";
  fs::rename(fallback, opts_.state_path);
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_EQ(LogsIn(*emu_, "app"), 60u);
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);
}

// The plugins this process has started and that still run.
std::vector<pid_t> PluginChildren() {
  std::vector<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      if (ReadFile(fmt::format("/proc/{}/comm", pid)).rfind("logentries-plug", 0) == 0) {
        pids.push_back(pid);
      }
    }
  }
  return pids;
}

// A plugin that dies mid-apply is reported once, with how it ended and the last lines of its
// log; what finished before is kept, and nothing more is started.
TEST_F(DriverEndToEndTest, APluginThatDiesIsReportedOnce) {
  WriteConfig(ThreeLogs("app"));
  emulator::Fault slow;
  slow.delay = std::chrono::milliseconds(30000);
  emu_->SetFault("new_log", slow);
  std::thread killer([&] {
    ASSERT_TRUE(Eventually([&] { return Received(*emu_, "request", "new_log") > 0; }));
    auto pids = PluginChildren();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
  });
  EXPECT_EQ(Run(Command::kApply), 1);
  killer.join();
  const std::string report = "the plugin " + std::string(LE_PLUGIN_PATH) +
                             " ended (killed by signal 9 (KILL)); the last lines of its log:\n";
  EXPECT_THAT(err_, HasSubstr(report));
  EXPECT_EQ(err_.find(report), err_.rfind(report)) << "reported more than once:\n" << err_;
  EXPECT_THAT(err_, Not(HasSubstr("connection is shut down")));
  EXPECT_THAT(err_, Not(HasSubstr("unexpected EOF")));
  EXPECT_THAT(err_, HasSubstr("  20"));  // log lines, each with its date, indented
  auto state = LoadState(StatePath()).value;
  EXPECT_NE(state.Find("logentries_logset.app"), nullptr);
}

// plan --out saves the plan; apply FILE carries out exactly it, without asking, and refuses
// it once the state has moved on since.
TEST_F(DriverEndToEndTest, ASavedPlanIsAppliedAndRefusedOnceStale) {
  WriteConfig(ThreeLogs("app"));
  const std::string plan_path = dir_ + "/app.plan";
  opts_.plan_out = plan_path;
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("The plan was saved to " + plan_path));
  struct stat st {};
  ASSERT_EQ(::stat(plan_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the configuration, account key and all
  opts_.plan_out.clear();

  // The configuration on disk changes after the plan: the saved one is what gets applied.
  WriteConfig(R"("resource": {})");
  opts_.auto_approve = false;  // a saved plan is not asked about again
  opts_.plan_in = plan_path;
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 4 created, 0 updated, 0 deleted."));
  EXPECT_EQ(LogsIn(*emu_, "app"), 3u);

  // Applied once, the state's serial has moved on: the same plan is refused.
  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("the state changed since the plan in " + plan_path + " was made"));
  EXPECT_EQ(LogsIn(*emu_, "app"), 3u);

  // A plan that no longer matches the account is refused too.
  WriteConfig(ThreeLogs("app"));
  opts_.plan_in.clear();
  opts_.plan_out = plan_path;
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("No changes"));
  opts_.plan_out.clear();
  const auto state = LoadState(StatePath()).value;
  ASSERT_THAT(emu_->account().Handle({{"request", "rm_log"}, {"user_key", kAccountKey},
                                      {"host_key", state.Find("logentries_logset.app")->state->ID},
                                      {"log_key", state.Find("logentries_log.web2")->state->ID}}),
              HasSubstr("ok"));
  opts_.plan_in = plan_path;
  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("no longer matches"));
  EXPECT_EQ(LogsIn(*emu_, "app"), 2u);
}

// Two log sets with a log each, independent of each other.
constexpr char kTwoSets[] = R"("resource": {
    "logentries_logset": {"a": {"name": "a"}, "b": {"name": "b"}},
    "logentries_log": {
      "aweb": {"logset_id": "${logentries_logset.a.id}", "name": "aweb"},
      "bweb": {"logset_id": "${logentries_logset.b.id}", "name": "bweb"}}})";

// A plan saved with --target keeps its targets: apply FILE carries out that limited plan
// without being told them again, and refuses other targets. A plan file without targets (as
// written before they were kept) stands for the whole configuration.
TEST_F(DriverEndToEndTest, ASavedPlanKeepsItsTargets) {
  WriteConfig(kTwoSets);
  const std::string plan_path = dir_ + "/a.plan";
  opts_.plan_out = plan_path;
  opts_.targets = {"logentries_log.aweb"};
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  opts_.plan_out.clear();
  opts_.plan_in = plan_path;

  struct Case {
    std::vector<std::string> targets;
    std::string want;  // in the error; empty: applied
  } cases[] = {
      {{"logentries_log.bweb"},
       "the plan in " + plan_path + " was made with --target logentries_log.aweb, not with "
       "--target logentries_log.bweb"},
      {{"logentries_log.aweb", "logentries_log.bweb"},
       "was made with --target logentries_log.aweb, not with --target logentries_log.aweb "
       "--target logentries_log.bweb"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    opts_.targets = c.targets;
    if (!c.want.empty()) {
      EXPECT_EQ(Run(Command::kApply), 1) << c.want;
      EXPECT_THAT(err_, HasSubstr(c.want));
      EXPECT_TRUE(emu_->account().LogSets().empty());
      continue;
    }
    ASSERT_EQ(Run(Command::kApply), 0) << err_;
    EXPECT_THAT(out_, HasSubstr("Applied: 2 created, 0 updated, 0 deleted."));
    EXPECT_THAT(err_, HasSubstr("limited to the --target resources"));
    EXPECT_EQ(LogsIn(*emu_, "a"), 1u);
    EXPECT_EQ(emu_->account().LogSets().size(), 1u);
  }

  // The same targets given again are no conflict; a plan file from before targets were kept
  // is the untargeted plan.
  opts_.plan_in.clear();
  opts_.plan_out = plan_path;
  opts_.targets = {"logentries_logset.b"};
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  opts_.plan_out.clear();
  opts_.plan_in = plan_path;
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 1 created, 0 updated, 0 deleted."));
  EXPECT_EQ(LogsIn(*emu_, "b"), 0u);

  opts_.targets.clear();
  opts_.plan_in.clear();
  opts_.plan_out = plan_path;
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  auto saved = nlohmann::json::parse(ReadFile(plan_path));
  ASSERT_EQ(saved.erase("targets"), 1u);
  std::ofstream(plan_path) << saved.dump(2);
  opts_.plan_out.clear();
  opts_.plan_in = plan_path;
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 1 created, 0 updated, 0 deleted."));
  EXPECT_EQ(LogsIn(*emu_, "b"), 1u);
}

// --target limits a run to the named resources and what they need: their dependencies when
// applying, what depends on them when destroying.
TEST_F(DriverEndToEndTest, TargetsLimitTheRun) {
  WriteConfig(kTwoSets);
  opts_.targets = {"logentries_log.aweb"};
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 2 created, 0 updated, 0 deleted."));
  EXPECT_THAT(err_, HasSubstr("limited to the --target resources"));
  EXPECT_EQ(LogsIn(*emu_, "a"), 1u);
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);

  opts_.targets.clear();
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 2 created, 0 updated, 0 deleted."));

  opts_.targets = {"logentries_logset.a"};
  ASSERT_EQ(Run(Command::kDestroy), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Deleted: 2."));
  auto state = LoadState(StatePath()).value;
  EXPECT_EQ(state.Find("logentries_log.aweb"), nullptr);
  EXPECT_EQ(state.Find("logentries_logset.a"), nullptr);
  EXPECT_NE(state.Find("logentries_log.bweb"), nullptr);
  EXPECT_EQ(LogsIn(*emu_, "b"), 1u);

  opts_.targets = {"logentries_log.nope"};
  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("--target logentries_log.nope: there is no such resource"));
}

// import adopts a log set and a log that were made outside le-host; a plan afterwards finds
// them as configured, and nothing is made twice.
TEST_F(DriverEndToEndTest, ImportAdoptsExistingObjects) {
  const std::string set_key = emu_->account().AddLogSet("legacy", "nonlocation");
  emulator::EmuLog log;
  log.name = "old";
  log.source = "token";
  const std::string log_key = emu_->account().AddLog(set_key, log);
  WriteConfig(R"("resource": {
    "logentries_logset": {"legacy": {"name": "legacy"}},
    "logentries_log": {"old": {"logset_id": "${logentries_logset.legacy.id}", "name": "old"}}})");

  // The log first: its set is found in the account.
  for (const auto& [address, id] : {std::pair<std::string, std::string>{"logentries_log.old", log_key},
                                    {"logentries_logset.legacy", set_key}}) {
    opts_.import_address = address;
    opts_.import_id = id;
    ASSERT_EQ(Run(Command::kImport), 0) << err_;
    EXPECT_THAT(out_, HasSubstr(address + ": imported (id=" + id + ")"));
  }
  auto state = LoadState(StatePath()).value;
  EXPECT_EQ(state.Find("logentries_log.old")->state->Attributes.at("logset_id"), set_key);
  // An imported set takes its name from the account, so nothing is left to change.
  EXPECT_EQ(state.Find("logentries_logset.legacy")->state->Attributes["name"], "legacy");
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, Not(HasSubstr("+ logentries")));
  EXPECT_THAT(out_, HasSubstr("0 created, 0 updated"));
  ASSERT_EQ(emu_->account().LogSets().size(), 1u);
  EXPECT_EQ(emu_->account().LogSets()[0].logs.size(), 1u);

  struct Case {
    std::string address, id, want;
  } cases[] = {
      {"logentries_log.old", log_key, "logentries_log.old is already in the state"},
      {"logentries_log.other", log_key, "logentries_log.other is not a resource in the configuration"},
  };
  for (const Case& c : cases) {
    opts_.import_address = c.address;
    opts_.import_id = c.id;
    EXPECT_EQ(Run(Command::kImport), 1) << c.want;
    EXPECT_THAT(err_, HasSubstr(c.want));
  }
  fs::remove(StatePath());
  opts_.import_address = "logentries_log.old";
  opts_.import_id = "0000-no-such-log";
  EXPECT_EQ(Run(Command::kImport), 1);
  EXPECT_THAT(err_, HasSubstr("import logentries_log.old 0000-no-such-log: "));
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);
}

// Without an account key in the configuration or the environment, le-host asks for it at a
// terminal (the provider's input step) and never shows it; without a terminal it says where
// the key goes.
TEST_F(DriverEndToEndTest, AMissingAccountKeyIsAskedForAtATerminalOnly) {
  std::ofstream(opts_.config_path)
      << R"({"provider": {}, "resource": {"logentries_logset": {"app": {"name": "app"}}}})";
  EXPECT_EQ(Run(Command::kPlan), 1);  // the test's standard input is no terminal
  EXPECT_THAT(err_, HasSubstr("no account key: set \"account_key\" in the configuration's "
                              "provider block or LOGENTRIES_ACCOUNT_KEY in the environment"));

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);
  const std::string answer = std::string(kAccountKey) + "\n";  // typed ahead of the question
  ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  const int status = Run(Command::kPlan);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(slave);
  ::close(master);
  EXPECT_EQ(status, 0) << err_;
  EXPECT_THAT(out_, HasSubstr("account_key"));
  EXPECT_THAT(out_, HasSubstr("Changes planned: 1 to create"));
  EXPECT_THAT(out_ + err_, Not(HasSubstr(kAccountKey)));
}

// Changes made in the account outside le-host (its web console, another tool) show above the
// plan, which starts from the account as it is; --refresh=false plans from the stored state.
TEST_F(DriverEndToEndTest, PlanShowsChangesMadeOutside) {
  WriteConfig(R"("resource": {
    "logentries_logset": {"app": {"name": "app"}},
    "logentries_log": {
      "web": {"logset_id": "${logentries_logset.app.id}", "name": "web"},
      "audit": {"logset_id": "${logentries_logset.app.id}", "name": "audit"}}})");
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  // As the web console would: web renamed, audit deleted.
  emulator::Fields rename;
  for (const auto& r : emu_->Requests()) {
    for (const auto& [k, v] : r.fields) {
      if (k == "name" && v == "web") rename = r.fields;
    }
  }
  ASSERT_FALSE(rename.empty());
  const auto state = LoadState(StatePath()).value;
  for (auto& [k, v] : rename) {
    if (k == "request") v = "set_log";
    if (k == "name") v = "web-renamed";
  }
  rename.emplace_back("log_key", state.Find("logentries_log.web")->state->ID);
  ASSERT_THAT(emu_->account().Handle(rename), HasSubstr("ok"));
  const std::string set_key = state.Find("logentries_logset.app")->state->ID;
  ASSERT_THAT(emu_->account().Handle({{"request", "rm_log"}, {"user_key", kAccountKey},
                                      {"host_key", set_key},
                                      {"log_key", state.Find("logentries_log.audit")->state->ID}}),
              HasSubstr("ok"));

  opts_.refresh = false;
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_EQ(out_, "No changes: the stored state matches the configuration.\n");

  opts_.refresh = true;
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  const size_t outside = out_.find("Changes made outside le-host since it last saw them:");
  const size_t planned = out_.find("Planned changes:");
  ASSERT_NE(outside, std::string::npos) << out_;
  EXPECT_LT(outside, planned);
  EXPECT_THAT(out_, HasSubstr("  ~ logentries_log.web: changed outside le-host\n"));
  EXPECT_THAT(out_, HasSubstr("name: \"web\" => \"web-renamed\""));
  EXPECT_THAT(out_, HasSubstr("  - logentries_log.audit: deleted outside le-host"));
  EXPECT_THAT(out_, HasSubstr("  ~ logentries_log.web\n"));
  EXPECT_THAT(out_, HasSubstr("  + logentries_log.audit\n"));
  EXPECT_THAT(out_, HasSubstr("Changes planned: 1 to create, 1 to update, 0 to delete."));
  EXPECT_EQ(LoadState(StatePath()).value.serial, state.serial);  // planning wrote nothing

  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 1 created, 1 updated, 0 deleted."));
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);
  std::vector<std::string> names;
  for (const auto& l : sets[0].logs) names.push_back(l.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("web", "audit"));
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_EQ(out_, "No changes: the stored state matches the configuration.\n");

  // Without the fresh read, changing a log deleted outside fails, with a hint at why.
  const auto now = LoadState(StatePath()).value;
  ASSERT_THAT(emu_->account().Handle({{"request", "rm_log"}, {"user_key", kAccountKey},
                                      {"host_key", set_key},
                                      {"log_key", now.Find("logentries_log.web")->state->ID}}),
              HasSubstr("ok"));
  WriteConfig(R"("resource": {
    "logentries_logset": {"app": {"name": "app"}},
    "logentries_log": {
      "web": {"logset_id": "${logentries_logset.app.id}", "name": "web", "retention_period": "1M"},
      "audit": {"logset_id": "${logentries_logset.app.id}", "name": "audit"}}})");
  opts_.refresh = false;
  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("logentries_log.web: "));
  EXPECT_THAT(err_, HasSubstr("(it may have been deleted outside le-host"));
  opts_.refresh = true;
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Applied: 1 created, 0 updated, 0 deleted."));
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
