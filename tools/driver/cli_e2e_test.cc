// The le-host program as a user runs it: its command line, exit statuses and texts, with the
// real plugin beside it and the in-process API emulator as the service.

#if defined(LE_PLUGIN_PATH) && defined(LE_HOST_PATH)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "logentries/test_fixture.h"
#include "tools/emulator/emulator.h"

namespace driver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kAccountKey[] = "7c41e0aa-cli-key-of-the-driver-test";

struct Ran {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out, err;
};

// Runs `program args...` with `env` added to this process's environment, standard input
// from `in` (or /dev/null), and collects both outputs until it ends.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, int in = -1,
               const std::string& cwd = "") {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  base::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int stdin_fd = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    ::dup2(stdin_fd, STDIN_FILENO);
    ::dup2(out_w.get(), STDOUT_FILENO);
    ::dup2(err_w.get(), STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  out_w.reset();
  err_w.reset();
  Ran r;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class LeHostCliTest : public logentries::testing::EmulatorTest {
 protected:
  LeHostCliTest() : EmulatorTest(kAccountKey, "le-host-cli") {}

  void SetUp() override {
    EmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    config_ = dir_ + "/prod.json";
    env_ = PluginEnv(kAccountKey);
    env_.push_back("LE_HOST_LOG=" + dir_ + "/plugin.log");
  }

  void WriteConfig(const std::string& text) { std::ofstream(config_) << text; }

  // le-host COMMAND --config prod.json ARGS...
  Ran Host(const std::string& command, std::vector<std::string> args = {}, int in = -1) {
    args.insert(args.begin(), {command, "--config", config_});
    return RunProgram(LE_HOST_PATH, args, env_, in);
  }

  std::string config_;
  std::vector<std::string> env_;
};

constexpr char kConfig[] = R"({
  "resource": {
    "logentries_logset": {"app": {"name": "app"}},
    "logentries_log": {"web": {"logset_id": "${logentries_logset.app.id}", "name": "web"}}},
  "output": {
    "web_token": {"value": "${logentries_log.web.token}", "description": "for the log shipper"},
    "set_key": {"value": "${logentries_logset.app.id}"}}})";

TEST_F(LeHostCliTest, UsageErrorsExitOneWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* want;  // in the error, before the usage
  };
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"nosuch"}, "A subcommand is required"},
      {{"plan", "--bogus"}, "--bogus"},
      {{"plan", "--parallelism", "0"}, "--parallelism"},
      {{"plan", "--refresh=maybe"}, "--refresh"},
      {{"import", "logentries_log.web"}, "ID"},
      {{"apply", "--detailed-exitcode"}, "--detailed-exitcode"},
      {{"plan", "--lock-timeout", "5x"}, "--lock-timeout: not a duration: 5x"},
      {{"state"}, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    const Ran r = RunProgram(LE_HOST_PATH, c.args, env_);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: ")) << shown;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << shown;
    EXPECT_THAT(r.err, HasSubstr("Usage: ")) << shown;
  }
  const Ran version = RunProgram(LE_HOST_PATH, {"--version"}, env_);
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("le-host "));
  const Ran help = RunProgram(LE_HOST_PATH, {"plan", "--help"}, env_);
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--detailed-exitcode"));
}

// A connection text typed where it does not belong is echoed by no usage error, whether it
// came with the flag or without it, or from the environment.
TEST_F(LeHostCliTest, UsageErrorsNeverEchoAConnectionText) {
  const std::string url = "postgres://le:hunter2@db.example/x";
  struct Case {
    std::vector<std::string> args;
    bool quoted;  // the error quotes the argument that holds it
  };
  const Case cases[] = {
      {{"validate", "--backend=" + url}, true},
      {{"validate", "--backend", url}, true},
      {{"plan", "--bogus", "--backend", url}, false},
  };
  for (const Case& c : cases) {
    const Ran r = RunProgram(LE_HOST_PATH, c.args, env_);
    EXPECT_EQ(r.status, 1) << c.args[1];
    if (c.quoted) {
      EXPECT_THAT(r.err, HasSubstr("(sensitive)")) << c.args[1] << "\n" << r.err;
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2"))) << c.args[1];
  }
  std::vector<std::string> env = env_;
  env.push_back("LE_HOST_BACKEND=" + url);
  const Ran r = RunProgram(LE_HOST_PATH, {"plan", url}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
}

TEST_F(LeHostCliTest, AMissingConfigurationSaysWhichFileAndWhy) {
  const Ran r = Host("plan");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("State file: " + dir_ + "/prod.state.json\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: cannot read the configuration " + config_ +
                               ": No such file or directory"));
}

// show, graph and output read the state where a run keeps it: with a backend, in the database,
// whose connection text (a secret) is never printed.
TEST_F(LeHostCliTest, ReadOnlyCommandsUseTheBackendTheOptionsName) {
  WriteConfig(kConfig);
  for (const char* command : {"show", "graph", "output"}) {
    const Ran r = Host(command, {"--backend", "host=/nonexistent-le-host password=hunter2 dbname=x"});
    EXPECT_EQ(r.status, 1) << command << r.out;
    EXPECT_THAT(r.err, HasSubstr("State: prod in PostgreSQL\n")) << command;
    EXPECT_THAT(r.err, Not(HasSubstr("State file:"))) << command;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2"))) << command;
  }
}

TEST_F(LeHostCliTest, AnUnknownKeyIsNamedOnceWithItsBlock) {
  WriteConfig(R"({"resource": {"logentries_logset": {"app": {"name": "app", "bogus": 1}}}})");
  for (const char* command : {"plan", "validate"}) {
    const Ran r = Host(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_THAT(r.err, HasSubstr("Error: logentries_logset.app: invalid or unknown key: bogus\n"))
        << command;
    EXPECT_THAT(r.err, Not(HasSubstr(": :"))) << command;
  }
  EXPECT_TRUE(emu_->Requests().empty());
}

TEST_F(LeHostCliTest, ValidateNeedsNoAccountKey) {
  WriteConfig(kConfig);
  env_ = PluginEnv("");
  const Ran ok = Host("validate");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "The configuration is valid.\n");

  WriteConfig(R"({"resource": {"logentries_log": {"web": {"logset_id": "k", "name": "web",
                   "retention_period": "1w"}, "api": {"name": "api"}}}})");
  const Ran bad = Host("validate");
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: logentries_log.web: Invalid retention period: 1w"));
  EXPECT_THAT(bad.err, HasSubstr("Error: logentries_log.api: \"logset_id\": required field is not set"));
  EXPECT_THAT(bad.err, HasSubstr("Error: the configuration is not valid"));
  EXPECT_TRUE(emu_->Requests().empty());
}

TEST_F(LeHostCliTest, ApplyWithoutATerminalOrApprovalChangesNothing) {
  WriteConfig(kConfig);
  struct Case {
    const char* command;
    size_t sets_after;  // the apply is refused: none; the destroy is refused: the one applied
  };
  for (const Case& c : {Case{"apply", 0}, Case{"destroy", 1}}) {
    if (c.sets_after > 0) {
      ASSERT_EQ(Host("apply", {"--auto-approve"}).status, 0);
    }
    const Ran r = Host(c.command);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_THAT(r.err, HasSubstr("standard input is not a terminal")) << c.command;
    EXPECT_THAT(r.err, HasSubstr("--auto-approve")) << c.command;
    EXPECT_EQ(emu_->account().LogSets().size(), c.sets_after) << c.command;
  }
}

TEST_F(LeHostCliTest, OutputsShowAndGraphAfterAnApply) {
  WriteConfig(kConfig);
  const Ran apply = Host("apply", {"--auto-approve"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].logs.size(), 1u);
  const std::string token = sets[0].logs[0].token;
  const std::string set_key = sets[0].key;
  EXPECT_THAT(apply.out, HasSubstr("Outputs:\n\nset_key   = \"" + set_key +
                                   "\"\nweb_token = (sensitive)\n"));

  const Ran listing = Host("output");
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "Outputs:\n\nset_key   = \"" + set_key + "\"\nweb_token = (sensitive)\n");
  EXPECT_THAT(listing.err, HasSubstr("State file: " + dir_ + "/prod.state.json"));

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"web_token"}, "\"" + token + "\"\n"},
      {{"web_token", "--raw"}, token},
      {{"web_token", "--json"}, "\"" + token + "\"\n"},
      {{"--json"}, R"({"set_key":{"sensitive":false,"value":")" + set_key +
                       R"("},"web_token":{"description":"for the log shipper","sensitive":true}})"
                       "\n"},
  };
  for (const Case& c : cases) {
    const Ran r = Host("output", c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.want) << c.args[0];
  }
  const Ran unknown = Host("output", {"nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no output \"nope\" (it has set_key, web_token)"));

  const Ran show = Host("show");
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("logentries_log.web:\n"));
  EXPECT_THAT(show.out, HasSubstr("token            = (sensitive)\n"));
  const Ran show_json = Host("show", {"--json"});
  EXPECT_EQ(show_json.status, 0) << show_json.err;
  EXPECT_EQ(nlohmann::json::parse(show_json.out)["instances"].size(), 2u);
  for (const Ran* r : {&apply, &listing, &show, &show_json}) {
    EXPECT_THAT(r->out + r->err, Not(HasSubstr(token)));
  }

  const Ran graph = Host("graph");
  EXPECT_EQ(graph.status, 0) << graph.err;
  EXPECT_THAT(graph.out, HasSubstr("\"logentries_log.web\" -> \"logentries_logset.app\";\n"));
  EXPECT_THAT(graph.out, HasSubstr("\"output.web_token\" -> \"logentries_log.web\";\n"));
}


TEST_F(LeHostCliTest, PlanJsonAndTheDetailedExitCode) {
  WriteConfig(kConfig);
  const Ran plan = Host("plan", {"--json", "--detailed-exitcode"});
  EXPECT_EQ(plan.status, 2) << plan.err;
  const auto doc = nlohmann::json::parse(plan.out);  // nothing but the document on stdout
  ASSERT_EQ(doc["changes"].size(), 2u);
  EXPECT_EQ(doc["changes"][0]["address"], "logentries_log.web");
  EXPECT_EQ(doc["changes"][0]["action"], "create");
  EXPECT_EQ(doc["changes"][0]["attributes"]["name"]["after"], "web");
  EXPECT_EQ(doc["summary"]["create"], 2);

  ASSERT_EQ(Host("apply", {"--auto-approve"}).status, 0);
  const Ran none = Host("plan", {"--detailed-exitcode"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(Host("plan").status, 0);

  WriteConfig(R"({"resource": {"logentries_log": {"web": {"name": "web"}}}})");
  EXPECT_EQ(Host("plan", {"--detailed-exitcode"}).status, 1);
}


// On a terminal, apply shows the plan and acts only on "yes".
TEST_F(LeHostCliTest, ApplyOnATerminalActsOnlyOnYes) {
  WriteConfig(kConfig);
  struct Case {
    const char* typed;
    int status;
    size_t sets;
  };
  const Case cases[] = {{"no\n", 1, 0}, {"yes\n", 0, 1}};
  for (const Case& c : cases) {
    base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    base::UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave);
    // Typed ahead: the terminal holds the line until le-host reads it after the plan.
    ASSERT_EQ(::write(master.get(), c.typed, std::strlen(c.typed)),
              static_cast<ssize_t>(std::strlen(c.typed)));
    const Ran r = Host("apply", {}, slave.get());
    EXPECT_EQ(r.status, c.status) << c.typed << r.err;
    const size_t plan_at = r.out.find("Changes planned: 2 to create");
    const size_t question_at = r.out.find("Only 'yes' is accepted: ");
    EXPECT_NE(plan_at, std::string::npos) << r.out;
    EXPECT_NE(question_at, std::string::npos) << r.out;
    EXPECT_LT(plan_at, question_at) << "the plan comes before the question";
    EXPECT_EQ(emu_->account().LogSets().size(), c.sets) << c.typed;
  }
}

// A copy of le-host without its plugin beside it: the demo says what is missing and leaves no
// temporary folder behind.
TEST_F(LeHostCliTest, TheDemoAwayFromItsPluginFailsCleanly) {
  const std::string copy = dir_ + "/bin/le-host";
  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/tmp");
  fs::copy_file(LE_HOST_PATH, copy);
  fs::permissions(copy, fs::perms::owner_all);
  const Ran r = RunProgram(copy, {"demo"}, {"TMPDIR=" + dir_ + "/tmp"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: the plugin " + dir_ +
                               "/bin/logentries-plugin cannot be run: No such file or directory"));
  EXPECT_THAT(r.out, Not(HasSubstr("==> Step 1")));  // found out before any step
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp")) << "the demo left files behind";
}

}  // namespace
}  // namespace driver

#endif  // LE_PLUGIN_PATH && LE_HOST_PATH
