// The host side's launch of a plugin process, against small shell scripts standing in for
// plugins: what happens when the program cannot start, when its handshake is wrong or absent,
// and when the host itself dies.

#include "pluginhost/host_client.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace pluginhost {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class HostClientLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "host-client-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable script in the test folder.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\ncd '" << dir_ << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  HostOptions Options(const std::string& path) {
    HostOptions o;
    o.launch.path = path;
    o.handshake = {1, "HOST_CLIENT_TEST_COOKIE", "cookie"};
    // Far longer than any launch below may take: a launch that waits for it is a fault.
    o.exit_timeout = std::chrono::seconds(60);
    o.handshake_timeout = std::chrono::seconds(60);
    return o;
  }

  // The pid a script wrote to its "pid" file once it ran (0 when it never did).
  pid_t ScriptPid() {
    std::ifstream in(dir_ + "/pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string dir_;
};

// A program that cannot be started is a plain error, never a crash.
TEST_F(HostClientLaunchTest, AProgramThatCannotStartIsAnError) {
  const std::string not_program = dir_ + "/data.txt";
  std::ofstream(not_program) << "not a program\n";
  ::chmod(not_program.c_str(), 0600);
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir_ + "/nonexistent", "No such file or directory"},
      {not_program, "Permission denied"},
      {dir_, "Permission denied"},
  };
  for (const Case& c : cases) {
    auto [host, err] = HostClient::Launch(Options(c.path));
    EXPECT_EQ(host, nullptr) << c.path;
    ASSERT_TRUE(err) << c.path;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.path;
  }
}

// A wrong handshake line, or none before the plugin closes its output, ends the plugin at
// once: the launch neither waits out the exit timeout nor leaves the process running.
TEST_F(HostClientLaunchTest, ABadOrAbsentHandshakeKillsThePluginAtOnce) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo $$ > pid; echo 'this is no handshake'; exec sleep 60", "Unrecognized"},
      {"echo $$ > pid; echo '9|1|tcp|127.0.0.1:1|grpc'; exec sleep 60", "Incompatible core API version"},
      {"echo $$ > pid; exec sleep 60 >/dev/null", "exited before"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ + "/pid");
    const auto start = std::chrono::steady_clock::now();
    auto [host, err] = HostClient::Launch(Options(Script("plugin", c.body)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(host, nullptr) << c.body;
    ASSERT_TRUE(err) << c.body;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.body;
    EXPECT_LT(took, std::chrono::seconds(30)) << c.body;
    const pid_t pid = ScriptPid();
    ASSERT_GT(pid, 0) << c.body;
    EXPECT_NE(::kill(pid, 0), 0) << "the plugin still runs after: " << c.body;
  }
}

// A host that dies takes its plugin with it, even when it dies without a word.
TEST_F(HostClientLaunchTest, APluginEndsWithItsHost) {
  // Orphans are reparented to this process, which can then wait for the plugin itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string path = Script("plugin", "echo $$ > pid; exec sleep 60");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::close(ready[0]);
    LaunchOptions o;
    o.path = path;
    auto [process, err] = PluginProcess::Start(o);
    if (err) ::_exit(2);
    const pid_t pid = process->pid();
    (void)!::write(ready[1], &pid, sizeof pid);
    ::pause();  // until killed
    ::_exit(3);
  }
  ::close(ready[1]);
  pid_t plugin = 0;
  ASSERT_EQ(::read(ready[0], &plugin, sizeof plugin), static_cast<ssize_t>(sizeof plugin));
  ::close(ready[0]);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_EQ(::waitpid(plugin, &status, 0), plugin);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the plugin outlived its host and exited with " << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace pluginhost
