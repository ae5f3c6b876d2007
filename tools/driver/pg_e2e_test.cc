// le-host with its state in PostgreSQL, end to end: the real plugin over the API emulator, a
// real throw-away PostgreSQL server, and le-host both in-process and as a program that is
// killed mid-run.

#ifdef LE_PLUGIN_PATH

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "pluginhost/capture_writer.h"
#include "tools/driver/commands.h"
#include "tools/driver/e2e_fixture.h"
#include "tools/driver/le_host_process.h"
#include "tools/driver/state_file.h"
#include "tools/driver/state_store.h"
#include "tools/emulator/emulator.h"
#include "tools/pgstate/pg_backend.h"
#include "tools/pgstate/test_server.h"

namespace driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Goes both to the fixture and into the written configuration as the provider's account_key, so
// the two must stay the same value.
constexpr char kAccountKey[] = "7c1d-pg-e2e-key-of-the-backend-test";
// Trust authentication ignores the password; it is here to be kept out of every output.
constexpr char kPassword[] = "hunter2-never-shown";

// All tests share one database server and keep apart by state name, which is the test's own name.
// The in-process runs, the child process and the direct database handles must agree on that name,
// or a test would inspect a different row from the one its run wrote.
class PgEndToEndTest : public LeHostTest {
 protected:
  PgEndToEndTest() : LeHostTest(kAccountKey, "le-host-pg") {}

  static void SetUpTestSuite() {
    auto [s, err] = pgstate::TestServer::Start();
    ASSERT_FALSE(err) << err.Text();
    // The suite owns the server through a raw static pointer, so ownership is released here and
    // ended by the delete in TearDownTestSuite.
    server_ = s.release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    LeHostTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before its results are used.
    if (HasFatalFailure()) return;
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The file's base name is the test name because le-host names the state after the
    // configuration file. Db() opens name_ and so reaches the same state.
    opts_.config_path = dir_ + "/" + name_ + ".json";
    opts_.backend = Backend();
  }

  static std::string Backend() {
    return std::string("postgresql://le:") + kPassword + "@/postgres?host=" + server_->dir();
  }

  // Opens a handle separate from the one a run uses, so a test can hold the lock or change the row
  // as another party would. `who` is the text a refused run reports as the lock's holder.
  std::unique_ptr<pgstate::PgBackend> Db(const std::string& who = "test") {
    auto [db, err] = pgstate::PgBackend::Open(Backend(), name_, who);
    EXPECT_FALSE(err) << err.Text();
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move is required.
    return std::move(db);
  }

  // Writes one log set and `logs` logs that refer to it, so a full apply stores logs + 1
  // instances. Calling it again with another retention changes every log while leaving the set
  // alone.
  void WriteConfig(int logs, const std::string& retention = "1M") {
    std::ostringstream c;
    c << R"({"provider": {"account_key": ")" << kAccountKey << R"("}, "resource": {)"
      << R"("logentries_logset": {"app": {"name": "app"}}, "logentries_log": {)";
    for (int i = 0; i < logs; ++i) {
      c << (i ? "," : "") << "\"l" << i << R"(": {"logset_id": "${logentries_logset.app.id}",)"
        << R"("name": "l)" << i << R"(", "retention_period": ")" << retention << "\"}";
    }
    c << "}}}";
    std::ofstream(opts_.config_path) << c.str();
  }

  // With `push` true the file's state goes into the database; with false the database's state is
  // written to the file.
  int RunState(bool push, const std::string& file) {
    return Capture([&](Output& output) { return RunStateCommand(push, file, opts_, output); });
  }

  // The state as the database holds it.
  StateFile Stored() {
    auto [row, err] = Db()->Load();
    EXPECT_FALSE(err) << err.Text();
    // No row means nothing has been saved under this name yet, which reads as an empty state.
    if (!row) return {};
    auto [state, perr] = ParseState(row->document, "row");
    EXPECT_FALSE(perr) << perr.Text();
    return state;
  }

  // Counts what the emulated service really holds, independent of any recorded state. Tests also
  // poll it from a second thread to time an interruption.
  size_t LogsInAccount() {
    size_t n = 0;
    for (const auto& set : emu_->account().LogSets()) n += set.logs.size();
    return n;
  }

  // Looks only at what has been gathered up to the call, so it belongs at the end of a test.
  void ExpectNoSecretShown() {
    const std::string everything = all_output_ + plugin_log_->Text();
    EXPECT_THAT(everything, Not(HasSubstr(kPassword)));
    EXPECT_THAT(everything, Not(HasSubstr(Backend())));
  }

  static pgstate::TestServer* server_;
  std::string name_;
};
pgstate::TestServer* PgEndToEndTest::server_ = nullptr;

TEST_F(PgEndToEndTest, ApplyPlanUpdateDestroyKeepTheStateInTheDatabase) {
  WriteConfig(2);
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  // Two logs and their set make three.
  EXPECT_THAT(out_, HasSubstr("Applied: 3 created"));
  EXPECT_FALSE(fs::exists(DefaultStatePath(opts_.config_path)));
  StateFile stored = Stored();
  EXPECT_EQ(stored.instances.size(), 3u);
  EXPECT_FALSE(stored.lineage.empty());

  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("No changes"));

  WriteConfig(2, "2M");
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("2 updated"));
  // Each saved change raises the serial, while the lineage identifies the state and stays the same
  // across applies.
  EXPECT_GT(Stored().serial, stored.serial);
  EXPECT_EQ(Stored().lineage, stored.lineage);

  ASSERT_EQ(Run(Command::kDestroy), 0) << err_;
  EXPECT_TRUE(Stored().instances.empty());
  EXPECT_TRUE(emu_->account().LogSets().empty());
  ExpectNoSecretShown();
}

TEST_F(PgEndToEndTest, ASecondRunIsRefusedNamingTheHolderOrWaitsWhenAsked) {
  WriteConfig(1);
  auto holder = Db("alice@laptop pid 7");
  ASSERT_FALSE(holder->Lock());
  EXPECT_EQ(Run(Command::kApply), 1);
  EXPECT_THAT(err_, HasSubstr("locked by alice@laptop pid 7 since "));
  // The refusal has to come before any request that creates something, so the account is still
  // empty.
  EXPECT_TRUE(emu_->account().LogSets().empty());

  // The limit is far longer than the 300 ms the holder keeps the lock, so the run ends by getting
  // the lock and not by timing out.
  opts_.lock_timeout = 20s;
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(holder->Unlock());
  });
  EXPECT_EQ(Run(Command::kApply), 0) << err_;
  release.join();
  EXPECT_EQ(Stored().instances.size(), 2u);
  ExpectNoSecretShown();
}

#ifdef LE_HOST_PATH
TEST_F(PgEndToEndTest, AKilledRunLeavesNoLockAndItsJournalIsFoldedByTheNext) {
  WriteConfig(6);
  // With one operation at a time and 100 ms of delay, seven creations leave a wide window in which
  // to kill the run.
  emu_->SetDelay(100ms);
  std::vector<std::string> env = opts_.plugin_env;
  // A separate process does not see opts_, so it gets the backend through its environment and the
  // rest as arguments.
  env.push_back("LE_HOST_BACKEND=" + Backend());
  LeHostProcess killed({"apply", "--auto-approve", "--parallelism", "1", "--config",
                        opts_.config_path, "--plugin", LE_PLUGIN_PATH},
                       env, dir_ + "/killed-run.txt");
  // Kill it once it has recorded the set and some logs, well before it ends.
  auto db = Db();
  // Three journal rows are enough to show recorded work, and the poll gives up after about 10
  // seconds (1000 times 10 ms).
  for (int i = 0; i < 1000 && db->LoadJournal().value.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(killed.pid(), SIGKILL);
  // SIGKILL is 9, so 137 is expected. Any other status would mean the run ended by itself and the
  // rest of the test would prove nothing.
  ASSERT_EQ(killed.Wait(), 128 + SIGKILL) << killed.Output();
  // What the killed run had recorded: address -> ID.
  std::map<std::string, std::string> recorded;
  for (const pgstate::JournalEntry& row : db->LoadJournal().value) {
    const auto entry = nlohmann::json::parse(row.entry);
    // Entries without "put" do not record a stored instance and have no ID to compare.
    if (!entry.contains("put")) continue;
    const auto& put = entry["put"];
    recorded[put["type"].get<std::string>() + "." + put["name"].get<std::string>()] =
        put["id"].get<std::string>();
  }
  ASSERT_GE(recorded.size(), 3u);
  // Fewer than six logs confirms that the kill came before the configuration was fully applied.
  ASSERT_LT(LogsInAccount(), 6u);
  emu_->SetDelay(0ms);

  // The lock went with the killed run's connection: this run gets it at once and starts from
  // everything the killed run recorded, so none of that is created again. (A create the kill
  // cut off in flight may have reached the service unrecorded: at most one log, with parallelism
  // 1, is left over in the account.)
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  EXPECT_THAT(err_, HasSubstr("journal"));
  const StateFile after = Stored();
  // Six logs and their set. The equal IDs checked below show that recorded objects were taken over
  // and not created anew.
  EXPECT_EQ(after.instances.size(), 7u);
  for (const auto& [address, id] : recorded) {
    const StoredInstance* inst = after.Find(address);
    ASSERT_NE(inst, nullptr) << address;
    EXPECT_EQ(inst->state->ID, id) << address;
  }
  EXPECT_GE(LogsInAccount(), 6u);
  EXPECT_LE(LogsInAccount(), 7u);
  // Once folded into the stored state, the journal must be empty, or the next run would replay old
  // entries.
  EXPECT_TRUE(Db()->LoadJournal().value.empty());
}
#endif

TEST_F(PgEndToEndTest, ADatabaseLostMidRunLeavesTheStateInTheFallbackFileForAPush) {
  WriteConfig(4);
  emu_->SetDelay(100ms);
  std::thread stop([&] {
    // Waiting for the first log puts the loss in the middle of the run: the set and one log exist,
    // and the remaining logs are still to come.
    for (int i = 0; i < 600 && LogsInAccount() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(server_->Pause());
  });
  opts_.parallelism = 1;
  EXPECT_EQ(Run(Command::kApply), 1);
  // Joining before Resume ensures that the pause has already happened; a late Pause would stop the
  // server again under the checks that follow.
  stop.join();
  ASSERT_FALSE(server_->Resume());
  emu_->SetDelay(0ms);
  const std::string fallback = dir_ + "/" + name_ + ".state.fallback.json";
  EXPECT_THAT(err_, HasSubstr(fallback));
  auto [saved, serr] = LoadState(fallback);
  ASSERT_FALSE(serr) << serr.Text();
  // Everything that exists in the account is in the fallback state.
  size_t logs = 0;
  // The comparison adds 1 for a log and 0 for the set.
  for (const auto& [address, inst] : saved.instances) logs += inst.type == "logentries_log";
  EXPECT_EQ(logs, LogsInAccount());

  ASSERT_EQ(RunState(true, fallback), 0) << err_;
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  // Exactly four logs and one set show that the second apply created only what was missing,
  // working from the pushed fallback state.
  EXPECT_EQ(LogsInAccount(), 4u);
  EXPECT_EQ(emu_->account().LogSets().size(), 1u);
  ExpectNoSecretShown();
}

TEST_F(PgEndToEndTest, AStateChangedBehindARunsBackIsNeverOverwritten) {
  WriteConfig(1);
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  const StateFile before = Stored();

  WriteConfig(3);
  emu_->SetDelay(100ms);
  opts_.parallelism = 1;  // so the run is still going when the row changes
  std::thread meddle([&] {
    // One log is left from the first apply, so a count of two means this run has made its first
    // new log and is still busy with the next.
    for (int i = 0; i < 600 && LogsInAccount() < 2; ++i) std::this_thread::sleep_for(10ms);
    auto [text, terr] = StateText(before);
    EXPECT_FALSE(terr);
    StateFile moved = before;
    // The same lineage with a higher serial makes this an acceptable successor to the stored
    // state, so the push succeeds and the running apply finds a serial it did not write.
    moved.serial += 10;
    EXPECT_FALSE(Db("meddler")->Push({moved.lineage, moved.serial, StateText(moved).value, ""}));
  });
  EXPECT_EQ(Run(Command::kApply), 1);
  meddle.join();
  EXPECT_THAT(err_, HasSubstr("changed by another run"));
  EXPECT_EQ(Stored().serial, before.serial + 10);
  // The meddler's row has the instances of the first apply; the logs added by the refused run must
  // not appear in it.
  EXPECT_EQ(Stored().instances.size(), before.instances.size());
}

TEST_F(PgEndToEndTest, PushAndPullRoundTripAndAnotherLineageIsRefused) {
  WriteConfig(1);
  // With no backend set, the apply writes the local state file, which is then the source for the
  // push.
  opts_.backend.clear();
  ASSERT_EQ(Run(Command::kApply), 0) << err_;
  const std::string file = DefaultStatePath(opts_.config_path);
  const StateFile local = LoadState(file).value;

  opts_.backend = Backend();
  ASSERT_EQ(RunState(true, file), 0) << err_;
  ASSERT_EQ(Run(Command::kPlan), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("No changes"));

  // What a killed pull left behind, readable by all, does not make the pulled state so.
  const std::string pulled = dir_ + "/pulled.json";
  ::close(::open((pulled + ".pull.tmp").c_str(), O_WRONLY | O_CREAT, 0644));
  // The mode given to open is reduced by the umask, so chmod makes sure that the leftover file
  // really is 0644.
  ASSERT_EQ(::chmod((pulled + ".pull.tmp").c_str(), 0644), 0);
  ASSERT_EQ(RunState(false, pulled), 0) << err_;
  struct stat st {};
  ASSERT_EQ(::stat(pulled.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const StateFile back = LoadState(pulled).value;
  EXPECT_EQ(back.lineage, local.lineage);
  EXPECT_EQ(back.serial, local.serial);
  EXPECT_EQ(StateText(back).value, StateText(local).value);

  // A state file with a key written twice is damaged: it is not pushed.
  std::string twice = StateText(local).value;
  // Replaces the opening brace with one followed by an extra "serial", so the original "serial"
  // further on becomes the duplicate.
  twice.replace(0, 1, "{\"serial\": 0, ");
  std::ofstream(dir_ + "/twice.json") << twice;
  EXPECT_EQ(RunState(true, dir_ + "/twice.json"), 1);
  EXPECT_THAT(err_, HasSubstr("duplicate key \"serial\" at the top level"));

  StateFile stranger = local;
  stranger.lineage = NewLineage();
  ASSERT_FALSE(SaveState(dir_ + "/stranger.json", stranger));
  EXPECT_EQ(RunState(true, dir_ + "/stranger.json"), 1);
  EXPECT_THAT(err_, HasSubstr("another lineage"));
  // A refused push must leave the stored state as it was.
  EXPECT_EQ(Stored().lineage, local.lineage);
  ExpectNoSecretShown();
}

}  // namespace
}  // namespace driver

#endif  // LE_PLUGIN_PATH
