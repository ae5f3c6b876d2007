#include "tools/pgstate/pg_backend.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tools/pgstate/test_server.h"

namespace pgstate {
namespace {

using namespace std::chrono_literals;

TEST(PgRedacted, PasswordsNeverShow) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://le:s3cret@db.example:5432/ops", "postgres://le:(sensitive)@db.example:5432/ops"},
      {"postgresql://le@db/ops?sslmode=require&password=s3cret",
       "postgresql://le@db/ops?sslmode=require&password=(sensitive)"},
      {"postgres://db/ops", "postgres://db/ops"},
      {"host=db user=le password=s3cret", "user=le password=(sensitive) host=db"},
      {"host=db 'unterminated", "(sensitive)"},
  };
  for (const Case& c : cases) {
    const std::string got = Redacted(c.in);
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << c.in;
    if (c.in.rfind("host=db user", 0) == 0) {
      // Key/value texts come back in libpq's keyword order.
      EXPECT_NE(got.find("password=(sensitive)"), std::string::npos) << got;
      EXPECT_NE(got.find("host=db"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

class PgBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [s, err] = TestServer::Start();
    ASSERT_FALSE(err) << err.Text();
    server_ = s.release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::unique_ptr<PgBackend> Open(const std::string& name, const std::string& who = "test") {
    auto [b, err] = PgBackend::Open(server_->conninfo(), name, who);
    EXPECT_FALSE(err) << err.Text();
    return std::move(b);
  }

  static TestServer* server_;
};
TestServer* PgBackendTest::server_ = nullptr;

TEST_F(PgBackendTest, SecondRunIsRefusedWithTheHolderAndADeadHolderFreesTheLock) {
  auto first = Open("locks", "alice@laptop pid 1");
  ASSERT_FALSE(first->Lock());
  auto second = Open("locks", "bob@desk pid 2");
  const base::Error refused = second->Lock();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("locked by alice@laptop pid 1 since "), std::string::npos)
      << refused.Text();

  // A waiting run gets the lock once the holder lets go.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(first->Unlock());
  });
  EXPECT_FALSE(second->Lock(10s));
  release.join();
  ASSERT_FALSE(second->Unlock());

  // A holder killed outright leaves no stale lock behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto [b, err] = PgBackend::Open(server_->conninfo(), "locks", "doomed");
    const char ok = (!err && !b->Lock()) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  EXPECT_TRUE(second->Lock());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(second->Lock(10s));
}

TEST_F(PgBackendTest, JournalFoldsIntoTheStateOnlyOverTheSerialRead) {
  auto b = Open("fold");
  ASSERT_FALSE(b->Lock());
  auto [none, lerr] = b->Load();
  ASSERT_FALSE(lerr);
  EXPECT_FALSE(none.has_value());

  ASSERT_FALSE(b->Append({0, 1, R"({"op": "create", "address": "a"})"}));
  ASSERT_FALSE(b->Append({0, 2, R"({"op": "create", "address": "b"})"}));
  // A second backend sees the committed rows, as a run after a crash would.
  auto reader = Open("fold");
  auto [journal, jerr] = reader->LoadJournal();
  ASSERT_FALSE(jerr);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].seq, 2);
  EXPECT_NE(journal[1].entry.find("\"b\""), std::string::npos);

  ASSERT_FALSE(b->Fold(std::nullopt, {"lin-1", 1, R"({"instances": [1]})", ""}));
  auto [after, aerr] = reader->Load();
  ASSERT_FALSE(aerr);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->serial, 1);
  EXPECT_EQ(after->lineage, "lin-1");
  EXPECT_EQ(after->updated_by, "test");
  EXPECT_TRUE(reader->LoadJournal().value.empty());

  // Changed behind the run's back: the stale fold writes nothing, journal included.
  ASSERT_FALSE(reader->Fold(1, {"lin-1", 2, R"({"instances": [2]})", ""}));
  ASSERT_FALSE(b->Append({1, 1, R"({"op": "delete"})"}));
  const base::Error stale = b->Fold(1, {"lin-1", 2, R"({"instances": []})", ""});
  ASSERT_TRUE(stale);
  EXPECT_NE(stale.Text().find("changed by another run"), std::string::npos) << stale.Text();
  EXPECT_NE(reader->Load().value->document.find("2"), std::string::npos);
  EXPECT_EQ(reader->LoadJournal().value.size(), 1u);
  // A first save over a state that appeared meanwhile is refused the same way.
  EXPECT_TRUE(b->Fold(std::nullopt, {"lin-1", 1, "{}", ""}));
}

TEST_F(PgBackendTest, PushRefusesAnotherLineage) {
  auto b = Open("push");
  ASSERT_FALSE(b->Push({"lin-a", 3, R"({"serial": 3})", ""}));
  ASSERT_FALSE(b->Push({"lin-a", 4, R"({"serial": 4})", ""}));
  const base::Error other = b->Push({"lin-b", 9, "{}", ""});
  ASSERT_TRUE(other);
  EXPECT_NE(other.Text().find("another lineage"), std::string::npos) << other.Text();
  EXPECT_EQ(b->Load().value->serial, 4);
}

TEST_F(PgBackendTest, AStoppedServerFailsEveryCallAsAValue) {
  auto b = Open("gone");
  ASSERT_TRUE(b->Alive());
  ASSERT_FALSE(server_->Pause());
  EXPECT_FALSE(b->Alive());
  EXPECT_TRUE(b->Append({0, 1, "{}"}));
  EXPECT_TRUE(b->Load().err);
  ASSERT_FALSE(server_->Resume());
  auto again = Open("gone");
  EXPECT_TRUE(again->Alive());
}

TEST(PgBackendOpen, AnUnreachableServerNamesItWithoutThePassword) {
  auto [b, err] = PgBackend::Open("postgres://le:s3cret@/nodb?host=/nonexistent-dir", "x", "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("(sensitive)"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace pgstate
