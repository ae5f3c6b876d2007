#include "base/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace base {
namespace {

TEST(StartThreadTest, RunsTheFunctionOnANewThread) {
  std::atomic<bool> ran{false};
  std::thread::id id;
  auto [thread, err] = StartThread([&] {
    id = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_TRUE(ran);
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(StartThreadTest, AFailedStartIsAnErrorNotTheEndOfTheProcess) {
  // In a child whose user may run no further process or thread, so that the real thread start
  // fails however the machine is set up. Root is exempt from the limit, so a root child first
  // becomes an unprivileged user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    rlimit lim{0, 0};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(11);
    bool ran = false;
    auto [thread, err] = StartThread([&] { ran = true; });
    if (!err) _exit(thread.joinable() ? (thread.join(), 12) : 13);
    if (thread.joinable() || ran) _exit(14);
    if (err.Text().rfind("cannot start a thread: ", 0) != 0) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base
