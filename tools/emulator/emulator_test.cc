#include "tools/emulator/emulator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

extern char** environ;

namespace emulator {
namespace {

using Json = nlohmann::json;

std::unique_ptr<Emulator> MustStart(Options o = {}) {
  auto [emu, err] = Emulator::Start(std::move(o));
  EXPECT_FALSE(err) << err.Text();
  return std::move(emu);
}

Json Post(httplib::Client& c, const std::string& body, int want_status = 200) {
  auto res = c.Post("/", body, "application/x-www-form-urlencoded");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, want_status) << body;
  return Json::parse(res->body, nullptr, false);
}

TEST(DecodeForm, KeepsOrderAndDecodes) {
  Fields f = DecodeForm("b=2&a=x+y%2Fz&empty=&novalue&&c=%zz");
  Fields want = {{"b", "2"}, {"a", "x y/z"}, {"empty", ""}, {"novalue", ""}, {"c", "%zz"}};
  EXPECT_EQ(f, want);
}

TEST(Account, AnswersEveryRequestKind) {
  Account a("key", "");
  Json set = Json::parse(a.Handle({{"request", "register"}, {"user_key", "key"}, {"name", "web"},
                                   {"hostname", "here"}}));
  ASSERT_EQ(set["response"], "ok");
  std::string hk = set["host_key"];
  EXPECT_EQ(set["host"]["key"], hk);
  EXPECT_EQ(set["host"]["hostname"], "here");

  Json log = Json::parse(a.Handle({{"request", "new_log"}, {"user_key", "key"}, {"host_key", hk},
                                   {"name", "app"}, {"retention", "1Y"}, {"source", "agent"},
                                   {"type", "apache"}, {"filename", "/f"}}));
  ASSERT_EQ(log["response"], "ok") << log.dump();
  std::string lk = log["log_key"];
  EXPECT_EQ(log["log"]["retention"], 31536000000);
  EXPECT_EQ(log["log"]["type"], "agent");
  EXPECT_FALSE(log["log"]["logtype"].get<std::string>().empty());

  struct Case {
    Fields fields;
    std::string response, reason;
  };
  const Case kCases[] = {
      {{{"request", "get_log"}, {"log_key", lk}}, "ok", ""},
      {{{"request", "get_log"}, {"log_key", "nope"}}, "error", "Log not found"},
      {{{"request", "set_log"}, {"user_key", "key"}, {"log_key", lk}, {"name", "n"}, {"retention", "soon"}},
       "error", "Invalid retention: soon"},
      {{{"request", "set_log"}, {"user_key", "key"}, {"log_key", lk}, {"name", "n"}, {"retention", "2W"},
        {"type", "no-such-type"}},
       "error", "Unknown log type: no-such-type"},
      {{{"request", "set_log"}, {"user_key", "key"}, {"log_key", lk}, {"name", "n"}, {"retention", "2W"}},
       "ok", ""},
      {{{"request", "set_host"}, {"user_key", "key"}, {"host_key", hk}, {"name", "web2"}}, "ok", ""},
      {{{"request", "list_logtypes_default"}, {"user_key", "key"}}, "ok", ""},
      {{{"request", "list_logtypes"}, {"user_key", "key"}}, "ok", ""},
      {{{"request", "get_user"}, {"user_key", "key"}, {"load_hosts", "1"}, {"load_logs", "1"}}, "ok", ""},
      {{{"request", "get_user"}, {"user_key", "other"}}, "error", "Invalid user key"},
      {{{"request", "rm_log"}, {"user_key", "key"}, {"host_key", "elsewhere"}, {"log_key", lk}},
       "error", "Log not found in this host"},
      {{{"request", "rm_log"}, {"user_key", "key"}, {"host_key", hk}, {"log_key", lk}}, "ok", ""},
      {{{"request", "rm_host"}, {"user_key", "key"}, {"host_key", hk}}, "ok", ""},
      {{{"request", "rm_host"}, {"user_key", "key"}, {"host_key", hk}}, "error", "Host not found"},
      {{{"request", "dance"}, {"user_key", "key"}}, "error", "Unknown request: dance"},
  };
  for (const Case& c : kCases) {
    Json r = Json::parse(a.Handle(c.fields));
    EXPECT_EQ(r["response"], c.response) << r.dump();
    if (!c.reason.empty()) {
      EXPECT_EQ(r["reason"], c.reason) << r.dump();
    }
  }
  Json types = Json::parse(a.Handle({{"request", "list_logtypes"}, {"user_key", "key"}}));
  Json defaults = Json::parse(a.Handle({{"request", "list_logtypes_default"}, {"user_key", "key"}}));
  EXPECT_GT(types["list"].size(), defaults["list"].size());
  EXPECT_TRUE(a.LogSets().empty());
}

TEST(Account, PersistsToItsStateFile) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("le_emulator_state_" + std::to_string(getpid()) + ".json"))
                         .string();
  std::remove(path.c_str());
  std::string hk;
  {
    Account a("", path);
    hk = a.AddLogSet("web", "here");
    EmuLog l;
    l.name = "app";
    l.retention = 604800000;
    ASSERT_FALSE(a.AddLog(hk, l).empty());
  }
  {
    Account b("", path);
    ASSERT_FALSE(b.load_error()) << b.load_error().Text();
    auto sets = b.LogSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].key, hk);
    EXPECT_EQ(sets[0].hostname, "here");
    ASSERT_EQ(sets[0].logs.size(), 1u);
    EXPECT_EQ(sets[0].logs[0].retention, 604800000);
  }
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("{broken", f);
    std::fclose(f);
    Account c("", path);
    EXPECT_TRUE(c.load_error());
  }
  std::remove(path.c_str());
}

TEST(Emulator, AdminEndpointSetsFaultsAndListsRequests) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  httplib::Client c("127.0.0.1", emu->port());

  auto set = [&](const Json& fault) {
    auto res = c.Post("/_emulator/fault", fault.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << fault.dump();
  };
  set({{"request", "get_log"}, {"status", 503}, {"body", "down"}});
  auto res = c.Post("/", "request=get_log&log_key=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "down");

  set({{"request", "*"}, {"refuse", true}, {"reason", "nope"}});
  Json refused = Post(c, "request=list_logtypes");
  EXPECT_EQ(refused["response"], "error");
  EXPECT_EQ(refused["reason"], "nope");

  set({{"request", "list_logtypes"}, {"not_json", true}});
  res = c.Post("/", "request=list_logtypes", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_TRUE(Json::parse(res->body, nullptr, false).is_discarded());

  set({{"request", "list_logtypes"}});  // clears that kind; "*" still refuses
  EXPECT_EQ(Post(c, "request=list_logtypes")["reason"], "nope");

  auto bad = c.Post("/_emulator/fault", "{\"status\":1}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto list = c.Get("/_emulator/requests");
  ASSERT_TRUE(list);
  Json requests = Json::parse(list->body);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["body"], "request=get_log&log_key=x");
  EXPECT_EQ(requests[0]["fields"][1][1], "x");
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");

  ASSERT_TRUE(c.Post("/_emulator/reset", "", "application/json"));
  EXPECT_TRUE(emu->Requests().empty());
  EXPECT_EQ(Post(c, "request=list_logtypes")["response"], "ok");
}

TEST(Emulator, StopCutsDelaysShort) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  Fault slow;
  slow.delay = std::chrono::hours(1);
  emu->SetFault("get_log", slow);
  std::thread client([port = emu->port()] {
    httplib::Client c("127.0.0.1", port);
    c.Post("/", "request=get_log&log_key=x", "application/x-www-form-urlencoded");
  });
  ASSERT_TRUE(emu->WaitForRequests(1, std::chrono::minutes(2)));
  emu->Stop();  // returns only once the delayed handler has ended
  client.join();
}

// The program: one line naming where it listens, then a clean exit on SIGTERM.
TEST(Program, PrintsWhereItListensAndStopsOnSignal) {
  std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "le-emulator").string();
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {exe, "--tls", "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  ASSERT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(line.back(), '/');

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace emulator
