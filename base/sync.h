#pragma once
// Signal and Queue: the waiting primitives of the program (a closed signal wakes everyone
// waiting on it; a bounded queue hands values between threads with timed waits).
//
// Signal and Queue may be used from any thread and are neither copyable nor movable; share
// them by reference or shared_ptr. Timed waits take a Duration or a TimePoint on the steady
// clock; a zero or negative wait, or a passed time point, checks once without blocking.
//
// WatchUntil and LockSoon are the bounded busy waits the program uses before sleeping where a
// short wait is likely, and CpusToSpare says whether such a wait is worth its CPU.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/duration.h"

namespace base {

// One step of a bounded watch on a value another thread changes.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Watches, without sleeping, for ready() to hold until `until`; true once it does.
template <class Ready>
bool WatchUntil(TimePoint until, Ready ready) {
  for (int i = 0;; i++) {
    if (ready()) return true;
    if ((i & 63) == 63 && Clock::now() >= until) return false;
    CpuRelax();
  }
}

// True while the machine has a CPU to spare: no more tasks runnable than CPUs online (the
// fourth field of /proc/loadavg, looked at no more often than every 10 ms; true when it cannot
// be read). A watch is worth its CPU only then. On a machine short of CPUs a watch takes time
// from the very threads it waits for, so one that found nothing should be followed by sleeps.
bool CpusToSpare();

// Locks m, trying for a few microseconds without sleeping first: for a lock whose holders
// keep it for less time than a sleep and a wake-up take.
inline std::unique_lock<std::mutex> LockSoon(std::mutex& m) {
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; i++) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
    CpuRelax();
  }
  return std::unique_lock<std::mutex>(m);
}

namespace internal {
struct SignalWaiter;
}

// A one-shot event. Close() is idempotent and wakes all waiters; once closed it stays closed.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  void Wait() const;
  // True when the signal was closed within d (or before).
  bool WaitFor(Duration d) const;
  // True when the signal was closed by t (or before).
  bool WaitUntil(TimePoint t) const;

 private:
  friend int WaitAny(std::initializer_list<const Signal*>, std::optional<TimePoint>);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  mutable std::vector<internal::SignalWaiter*> waiters_;
};

// Waits until one of the signals is closed or the deadline (if any) passes. Returns the index
// of the first closed signal in the list, or -1 at the deadline. Null entries are skipped.
int WaitAny(std::initializer_list<const Signal*> signals,
            std::optional<TimePoint> deadline = std::nullopt);

// A bounded first-in first-out queue. After Close(), pushes fail and pops return the values
// still queued, then nothing.
template <class T>
class Queue {
 public:
  // capacity is at least 1.
  explicit Queue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Without waiting; false when full or closed (the value is dropped).
  bool TryPush(T value) { return PushImpl(std::move(value), std::nullopt, false); }
  // Waits for room; false when closed.
  bool Push(T value) { return PushImpl(std::move(value), std::nullopt, true); }
  // Waits for room at most d; false on time-out or when closed (the value is dropped).
  bool PushFor(T value, Duration d) { return PushImpl(std::move(value), DeadlineAfter(d), true); }
  bool PushUntil(T value, TimePoint t) { return PushImpl(std::move(value), t, true); }

  std::optional<T> TryPop() { return PopImpl(std::nullopt, false); }
  // Waits for a value; nothing once closed and drained.
  std::optional<T> Pop() { return PopImpl(std::nullopt, true); }
  std::optional<T> PopFor(Duration d) { return PopImpl(DeadlineAfter(d), true); }
  std::optional<T> PopUntil(TimePoint t) { return PopImpl(t, true); }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool PushImpl(T value, std::optional<TimePoint> t, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return closed_ || items_.size() < capacity_; };
    if (wait) {
      if (t) {
        not_full_.wait_until(lock, *t, ready);
      } else {
        not_full_.wait(lock, ready);
      }
    }
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopImpl(std::optional<TimePoint> t, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (wait) {
      if (t) {
        not_empty_.wait_until(lock, *t, ready);
      } else {
        not_empty_.wait(lock, ready);
      }
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
