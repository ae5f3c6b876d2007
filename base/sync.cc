/*
 * Implements the one-shot signal, the wait on several signals and the cached look at the machine's
 * load. A plain wait sleeps on the signal's own condition variable, while WaitAny adds one waiter
 * of its own to the signals' lists; Close wakes both kinds. Where locks nest, the signal's mutex
 * is taken before the waiter's.
 */
#include "base/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace base {

namespace {

constexpr Duration kSpareCheckEvery = std::chrono::milliseconds(10);

std::atomic<int64_t> spareCheckedAt{0};  // steady-clock ns of the last look
// Threads that call while the very first read is still running get this initial true.
std::atomic<bool> spare{true};

bool ReadCpusToSpare() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  // "0.52 0.58 0.59 3/1234 5678": runnable tasks, all tasks, the last pid.
  const char* p = buf;
  for (int field = 0; field < 3; field++) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return true;
    p++;
  }
  // strtol stops at the slash, so "3/1234" gives 3.
  long runnable = std::strtol(p, nullptr, 10);
  // Read once: each call reads a file of its own.
  static const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cpus <= 0 || runnable <= cpus;
}

}  // namespace

bool CpusToSpare() {
  int64_t now = Clock::now().time_since_epoch().count();
  int64_t last = spareCheckedAt.load(std::memory_order_relaxed);
  // Of the threads that find the answer stale, the one whose exchange succeeds reads the file; the
  // others return the stored answer without waiting.
  if (now - last >= std::chrono::nanoseconds(kSpareCheckEvery).count() &&
      spareCheckedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    spare.store(ReadCpusToSpare(), std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

namespace internal {
// One WaitAny call: registered on each signal it waits for; Close of any of them fires it.
struct SignalWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};
}  // namespace internal

Signal::~Signal() = default;

void Signal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  // Pairs with the acquire load in IsClosed, which takes no lock.
  closed_.store(true, std::memory_order_release);
  cv_.notify_all();
  // Waiters unregister under mu_, so each one stays alive while it is fired here.
  for (internal::SignalWaiter* w : waiters_) {
    std::lock_guard<std::mutex> wlock(w->mu);
    // Set under the waiter's mutex, or the wake-up could fall between its check and its sleep and
    // be lost.
    w->fired = true;
    w->cv.notify_all();
  }
  waiters_.clear();
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(DeadlineAfter(d)); }

bool Signal::WaitUntil(TimePoint t) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, t, [&] { return closed_.load(std::memory_order_relaxed); });
}

int WaitAny(std::initializer_list<const Signal*> signals, std::optional<TimePoint> deadline) {
  auto first_closed = [&] {
    int i = 0;
    for (const Signal* s : signals) {
      if (s && s->IsClosed()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = first_closed(); i >= 0) return i;

  internal::SignalWaiter waiter;
  bool fired_early = false;
  for (const Signal* s : signals) {
    if (!s) continue;
    std::lock_guard<std::mutex> lock(s->mu_);
    // Checked under mu_ so that no Close slips by: an earlier one is seen here, a later one finds
    // the waiter listed.
    if (s->closed_.load(std::memory_order_relaxed)) {
      fired_early = true;
      break;
    }
    s->waiters_.push_back(&waiter);
  }
  if (!fired_early) {
    std::unique_lock<std::mutex> lock(waiter.mu);
    if (deadline) {
      waiter.cv.wait_until(lock, *deadline, [&] { return waiter.fired; });
    } else {
      waiter.cv.wait(lock, [&] { return waiter.fired; });
    }
  }
  // The waiter lives on this stack, so its pointers must be gone before returning.
  for (const Signal* s : signals) {
    if (!s) continue;
    std::lock_guard<std::mutex> lock(s->mu_);
    auto& ws = s->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  // Scanning again gives the lowest closed index, even if another signal woke the wait or the
  // deadline passed.
  return first_closed();
}

}  // namespace base
