/*
 * Exercises Signal, WaitAny and Queue with real threads and real time. Where a wait should succeed
 * and has a bound, the bound is 30 seconds, so a lost wake-up shows as a failed expectation; waits
 * meant to expire get 20 ms. Threads capture the test's locals by reference, so they are joined
 * before those locals go away.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough never to pass on a loaded machine while the awaited event is on its way.
constexpr Duration kGenerous = seconds(30);
// Short waits that are meant to expire.
constexpr Duration kShort = milliseconds(20);

TEST(SignalTest, StartsOpenAndTimesOut) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  // Zero and negative timeouts are valid input and report false on an open signal, just as an
  // expired wait does.
  EXPECT_FALSE(s.WaitFor(Duration::zero()));
  EXPECT_FALSE(s.WaitFor(-seconds(1)));
  TimePoint before = Clock::now();
  EXPECT_FALSE(s.WaitFor(kShort));
  EXPECT_GE(Clock::now() - before, kShort);
  EXPECT_FALSE(s.WaitUntil(Clock::now() - seconds(1)));
}

TEST(SignalTest, CloseWakesEveryWaiterAndStays) {
  Signal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // i is copied because the loop changes it while the threads run. Waiter 0 uses Wait, 1 the
    // 30-second bound, 2 and 3 Duration::max().
    waiters.emplace_back([&, i] {
      if (i == 0) {
        s.Wait();
        woken.fetch_add(1);
      } else if (s.WaitFor(i == 1 ? kGenerous : Duration::max())) {  // max: without bound
        woken.fetch_add(1);
      }
    });
  }
  // Some waiters may not be waiting yet, so both a wake-up and a late arrival must end in success.
  s.Close();
  s.Close();  // idempotent
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.WaitFor(Duration::zero()));
  // A closed signal wins over a deadline that has already passed.
  EXPECT_TRUE(s.WaitUntil(Clock::now() - seconds(1)));
  s.Wait();
}

TEST(WaitAnyTest, ReportsTheClosedSignal) {
  Signal a, b, c;
  b.Close();
  EXPECT_EQ(WaitAny({&a, &b, &c}), 1);
  // A null entry is accepted; a and c are still open, so the deadline gives -1.
  EXPECT_EQ(WaitAny({&a, nullptr, &c}, Clock::now() + kShort), -1);
  EXPECT_EQ(WaitAny({}, Clock::now()), -1);

  std::thread closer([&] { c.Close(); });
  EXPECT_EQ(WaitAny({&a, &c}, Clock::now() + kGenerous), 1);
  closer.join();
  a.Close();
  EXPECT_EQ(WaitAny({&a, &c}), 0);  // the first closed one in the list
}

TEST(WaitAnyTest, ManyWaitersOnSharedSignalsUnderChurn) {
  // Waiters register and leave while signals close; each must see its signal exactly once.
  for (int round = 0; round < 50; ++round) {
    auto signals = std::make_unique<Signal[]>(3);
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        // Neighbours overlap: thread 2 watches signals 2 and 0, so each signal has two waiters.
        if (WaitAny({&signals[i], &signals[(i + 1) % 3]}, Clock::now() + kGenerous) >= 0) {
          done.fetch_add(1);
        }
      });
    }
    for (int i = 0; i < 3; ++i) signals[i].Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 3);
  }
}

TEST(QueueTest, KeepsOrderAndBound) {
  Queue<int> q(2);
  EXPECT_EQ(q.capacity(), 2u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.PushFor(3, kShort));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.PopFor(kShort), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  TimePoint before = Clock::now();
  EXPECT_EQ(q.PopFor(kShort), std::nullopt);
  EXPECT_GE(Clock::now() - before, kShort);
  EXPECT_EQ(q.PopUntil(Clock::now() - seconds(1)), std::nullopt);
  // A capacity of 0 is raised to 1.
  EXPECT_EQ(Queue<int>(0).capacity(), 1u);
}

TEST(QueueTest, CloseWakesBlockedCallsAndDrains) {
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Push(std::make_unique<int>(7)));
  // The 7 fills the only slot until after the join, so this push fails whether it starts before or
  // after Close.
  std::thread pusher([&] { EXPECT_FALSE(q.Push(std::make_unique<int>(8))); });
  Queue<int> empty(1);
  std::thread popper([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  q.Close();
  empty.Close();
  pusher.join();
  popper.join();
  EXPECT_TRUE(q.IsClosed());
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(9)));
  auto left = q.Pop();  // what was queued before Close is still delivered
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(**left, 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(kGenerous), std::nullopt);  // closed and empty: at once
}

TEST(QueueTest, BlockedPushProceedsWhenRoomAppears) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::thread pusher([&] { EXPECT_TRUE(q.PushFor(2, Duration::max())); });
  EXPECT_EQ(q.PopFor(kGenerous), 1);
  EXPECT_EQ(q.PopFor(kGenerous), 2);
  pusher.join();
}

TEST(QueueTest, DeliversEveryValueOnceAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Queue<int> q(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p pushes p * 2000 to p * 2000 + 1999, so values are unique and index seen
      // directly: p = 3, i = 5 gives 6005.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::vector<std::thread> consumers;
  std::mutex mu;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      // The loop tests whether a value is present, not the value itself, so 0 is counted too.
      while (auto v = q.Pop()) {
        std::lock_guard<std::mutex> lock(mu);
        ++seen[static_cast<size_t>(*v)];
      }
    });
  }
  // Producers must finish before Close, or their pushes would fail; consumers end only after it,
  // since an open, empty queue keeps them waiting.
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace base
