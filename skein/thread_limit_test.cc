// A session whose threads cannot all start fails as a value: the threads that did start are
// ended, none is left behind, and the connection is left to the caller, still open.
//
// The limits are set in a forked child: with a user id that nothing else on the machine runs
// under, the limit on that user's tasks is exactly the number of threads the child may start.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/net.h"
#include "skein/session.h"
#include "skein/test_util.h"

namespace skein {
namespace {

int CountTasks() { return testing::CountEntries("/proc/self/task"); }

// The tasks beyond `before` once the joined ones are gone: a thread's entry can outlast its
// join by a moment (the joiner is woken before the exiting thread has left its process), so a
// count taken at once may see a thread that has already ended. One that never ends still shows.
int TasksLeft(int before) {
  int left = CountTasks() - before;
  for (int i = 0; left > 0 && i < 2000; i++) {
    usleep(1000);
    left = CountTasks() - before;
  }
  return left;
}

// In the child: limits it to `threads` more tasks, makes a session with keep-alive on (three
// threads), and describes the outcome in one line.
std::string TryStart(int threads) {
  auto pair = base::SocketPair();
  if (pair.err) return "socket pair: " + pair.err.Text();
  // A first thread started and joined, so that helper threads a runtime starts with the
  // process's first thread (the thread sanitizer's) are already counted in `before`.
  std::thread([] {}).join();
  const int before = CountTasks();
  // A user id of its own, so that the count of its tasks is this process alone.
  if (setgid(54000 + getpid() % 1000) != 0 || setuid(54000 + getpid() % 1000) != 0) {
    return std::string("cannot change user: ") + strerror(errno);
  }
  rlimit limit{static_cast<rlim_t>(before + threads), static_cast<rlim_t>(before + threads)};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit: ") + strerror(errno);

  auto log = std::make_shared<testing::LogCapture>();
  auto config = testing::TestConfig(log);
  config->EnableKeepAlive = true;
  auto [s, err] = Server(pair.a, config);
  std::string out = err ? "refused: " + err.Text() : "started";
  if (s) {
    s->Close();
    s.reset();
  }
  out += "; tasks left " + std::to_string(TasksLeft(before));
  // The connection is still the caller's: it carries bytes until the caller closes it.
  bool open = !pair.a->Write("x", 1).err;
  char b;
  open = open && !pair.b->Read(&b, 1).err && b == 'x';
  out += open ? "; connection open" : "; connection closed";
  return out;
}

TEST(ThreadLimit, SessionThatCannotStartItsThreadsFailsAsAValue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child under a user id of its own";
  struct Case {
    int threads;  // how many threads the child may start
    const char* want;
  };
  const Case kCases[] = {
      {0, "refused: cannot start a thread: Resource temporarily unavailable; tasks left 0; "
          "connection open"},
      {1, "refused: cannot start a thread: Resource temporarily unavailable; tasks left 0; "
          "connection open"},
      {2, "refused: cannot start a thread: Resource temporarily unavailable; tasks left 0; "
          "connection open"},
      {64, "started; tasks left 0; connection closed"},  // a session owns its connection
  };
  for (const auto& c : kCases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::string out;
      try {
        out = TryStart(c.threads);
      } catch (...) {
        out = "an exception escaped";
      }
      ssize_t ignored = write(fds[1], out.data(), out.size());
      (void)ignored;
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    pollfd p{fds[0], POLLIN, 0};
    bool hung = false;
    for (;;) {
      if (poll(&p, 1, 20000) != 1) {
        hung = true;
        break;
      }
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    close(fds[0]);
    if (hung) {
      ADD_FAILURE() << c.threads << " threads: the child hangs after \"" << got << "\"";
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (hung) continue;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.threads << " threads: the child ended with status " << status << " after \"" << got
        << "\"";
    EXPECT_EQ(got, c.want) << c.threads << " threads";
  }
}

}  // namespace
}  // namespace skein
