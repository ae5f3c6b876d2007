/*
 * Turns SIGINT and SIGTERM into rising interrupt levels. The handler only writes a byte to a pipe;
 * the watcher's thread counts those bytes and calls DeliverInterrupt, which raises the shared
 * level and then runs the matching callback of each registered InterruptScope. Callbacks therefore
 * run on an ordinary thread, where locks are allowed, and not inside the handler.
 */
#include "tools/driver/interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace driver {
namespace {

std::mutex& ScopesMu() {
  static std::mutex mu;
  return mu;
}

// Hold ScopesMu for each access.
std::vector<InterruptScope*>& Scopes() {
  static std::vector<InterruptScope*> scopes;
  return scopes;
}

// The write end of the pipe the handler reports signals on; -1 when there is none.
std::atomic<int> signal_write_fd{-1};

void OnSignal(int signo) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = signal_write_fd.load();
  if (fd >= 0) {
    const char c = static_cast<char>(signo);
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

constexpr char kStopping[] = "\nInterrupt received: stopping the running operations "
                             "(interrupt again to end at once)...\n";
constexpr char kEnding[] = "\nInterrupt received again: abandoning reads; changes already sent "
                           "finish and the state is saved (interrupt again to kill the plugin)...\n";

}  // namespace

InterruptScope::InterruptScope(std::function<void()> wind_down, std::function<void()> stop,
                               std::function<void()> abort)
    : wind_down_(std::move(wind_down)), stop_(std::move(stop)), abort_(std::move(abort)) {
  std::lock_guard lock(ScopesMu());
  Scopes().push_back(this);
}

// Waits while a delivery holds the lock, so no callback runs on a destroyed scope. For the same
// reason a callback must not create or destroy a scope.
InterruptScope::~InterruptScope() {
  std::lock_guard lock(ScopesMu());
  std::erase(Scopes(), this);
}

std::atomic<int> interrupt_level{0};

bool InterruptRequested() { return interrupt_level.load() > 0; }

int InterruptLevel() { return interrupt_level.load(); }

void DeliverInterrupt(int level) {
  int seen = interrupt_level.load();
  // Only raises the level: delivering 1 when it is already 2 leaves 2. A failed exchange reloads
  // seen.
  while (seen < level && !interrupt_level.compare_exchange_weak(seen, level)) {
  }
  std::lock_guard lock(ScopesMu());
  // Latest first: inner parts (the plugin of one step) go before outer ones (a folder).
  for (auto it = Scopes().rbegin(); it != Scopes().rend(); ++it) {
    auto& f = level >= 3 ? (*it)->abort_ : level == 2 ? (*it)->stop_ : (*it)->wind_down_;
    if (f) f();
  }
}

SignalWatcher::SignalWatcher() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    signals_ = base::UniqueFd(p[0]);
    signal_write_fd.store(p[1]);
  }
  wake_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC));
  // A handler rather than a blocked mask: a blocked mask would pass on to the plugin
  // process, whereas handled signals return to their defaults in a child after exec.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  thread_ = std::thread([this] {
    int received = 0;
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // poll returns EINTR after a signal even with SA_RESTART, so it is retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // Tested first, so shutdown wins over a signal still waiting in the pipe.
      if (fds[1].revents) return;
      char signo = 0;
      if (::read(signals_.get(), &signo, 1) != 1) continue;
      ++received;
      if (received == 1) {
        (void)!::write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
        DeliverInterrupt(1);
      } else if (received == 2) {
        (void)!::write(STDERR_FILENO, kEnding, sizeof kEnding - 1);
        DeliverInterrupt(2);
      } else {
        // The callbacks finish before _exit, which skips destructors and exit handlers.
        DeliverInterrupt(3);
        ::_exit(130);
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // The handlers go first and the pipe's write end is closed last, after the join, so the thread
  // has ended before its pipe is taken apart.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  if (int fd = signal_write_fd.exchange(-1); fd >= 0) ::close(fd);
}

}  // namespace driver
