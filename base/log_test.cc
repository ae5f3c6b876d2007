/*
 * Checks the logger through in-memory outputs that keep each Write as its own string, so a line
 * that was split or merged shows up as a wrong entry. RecordingWriter takes lines at once;
 * StuckWriter holds the first write, which lets a test fill the queue behind a blocked writer
 * thread. The stuck tests follow one order: queue a line, wait until its write is held, queue
 * more, then release. Lines sent by TryPrint are checked after a Flush or a polling loop, because
 * another thread may write them, while Print has written its line by the time it returns.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

// Records each Write call separately.
class RecordingWriter final : public Writer {
 public:
  // Copies the data, since the view points into a string the logger drops after the call.
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(data);
    return Error();
  }
  // Returns a copy made under the lock: the writer thread may still be appending while the test
  // looks.
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// A pattern fragment, not a full pattern: tests append the expected body to it and match the whole
// write. It accepts any digits, so no test depends on the clock.
const char kPrefix[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Records writes, but the first one stays blocked until Release(): a log output (a pipe) that
// nobody reads.
class StuckWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    // Only the first caller gets true from the exchange and blocks; later writes pass straight
    // through. entered_ closes before the wait, so WaitStuck returns while this write is still
    // held.
    if (first_.exchange(false)) {
      entered_.Close();
      released_.Wait();
    }
    return recorder_.Write(data);
  }
  // Waits until the first write is in progress and held.
  bool WaitStuck() { return entered_.WaitFor(std::chrono::seconds(10)); }
  void Release() { released_.Close(); }
  // The bodies of the lines written so far, without their time prefix.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const std::string& w : recorder_.writes()) {
      std::string body;
      // (?s) lets the dot match line feeds, and the greedy group leaves just the last one outside.
      // A body "a\nb" written as "a\nb\n" comes back as "a\nb".
      EXPECT_TRUE(RE2::FullMatch(w, std::string(kPrefix) + R"(((?s).*)\n)", &body)) << w;
      out.push_back(body);
    }
    return out;
  }

 private:
  std::atomic<bool> first_{true};
  Signal entered_;
  Signal released_;
  RecordingWriter recorder_;
};

TEST(LoggerTest, WritesOneDatedLinePerMessage) {
  struct Case {
    const char* msg;
    const char* body;  // what follows the prefix
  };
  // A line feed is added only when the message does not end in one: the empty message becomes the
  // prefix plus "\n", and "ends\n\n" keeps both of its own without gaining a third.
  const Case kCases[] = {
      {"[INFO] started", "[INFO] started\n"},
      {"[WARN] has its own line feed\n", "[WARN] has its own line feed\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"ends\n\n", "ends\n\n"},
  };
  for (const Case& c : kCases) {
    auto out = std::make_shared<RecordingWriter>();
    Logger logger(out);
    logger.Print(c.msg);
    auto writes = out->writes();
    ASSERT_EQ(writes.size(), 1u) << c.msg;
    // The body is quoted because brackets such as those of "[INFO]" would otherwise form a
    // character class.
    EXPECT_TRUE(RE2::FullMatch(writes[0], std::string(kPrefix) + RE2::QuoteMeta(c.body)))
        << writes[0];
  }
}

TEST(LoggerTest, PrintfFormatsAndSetOutputSwitches) {
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  Logger logger(first);
  logger.Printf("[DEBUG] plugin: count {} of {}", 1, "x");
  logger.SetOutput(second);
  EXPECT_EQ(logger.Output(), second);
  logger.Printf("[ERR] {}", "later");
  ASSERT_EQ(first->writes().size(), 1u);
  ASSERT_EQ(second->writes().size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(first->writes()[0],
                             std::string(kPrefix) + R"(\[DEBUG\] plugin: count 1 of x\n)"));
  EXPECT_TRUE(RE2::FullMatch(second->writes()[0], std::string(kPrefix) + R"(\[ERR\] later\n)"));
}

TEST(LoggerTest, ConcurrentMessagesStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger.Printf("thread {} message {}", t, i);
    });
  }
  // Switching the sink while others log must neither lose nor split lines.
  auto other = std::make_shared<RecordingWriter>();
  logger.SetOutput(other);
  for (auto& t : threads) t.join();
  // Print returns after its write, so once the threads are joined every line is recorded. How many
  // went to each output depends on timing, hence the two lists are joined before counting.
  auto writes = out->writes();
  auto more = other->writes();
  writes.insert(writes.end(), more.begin(), more.end());
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> seen(kThreads * kEach, 0);
  for (const std::string& w : writes) {
    int t = -1, i = -1;
    ASSERT_TRUE(RE2::FullMatch(w, std::string(kPrefix) + R"(thread (\d+) message (\d+)\n)", &t, &i))
        << w;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << w;
    // Gives each message its own slot: thread 2, message 5 lands in 2 * 200 + 5 = 405. Checking
    // every slot for 1 catches a lost line hidden by a doubled one, which the total would miss.
    ++seen[static_cast<size_t>(t * kEach + i)];
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(LoggerTest, TryPrintDropsWhenTheBufferIsFullAndSaysSoBeforeTheNextLine) {
  struct Case {
    const char* name;
    size_t line_size;
    size_t fits;  // lines taken while the output is stuck
  };
  // Each case reaches one bound well before the other: 4096 lines of 10 bytes are 40960 bytes, and
  // 1048576 / 1024 gives 1024 lines. The last line is twice the byte bound and gets in only
  // because the queue is empty.
  const Case kCases[] = {
      {"short lines fill the line bound", 10, Logger::kMaxQueuedLines},
      {"long lines fill the byte bound", 1024, Logger::kMaxQueuedBytes / 1024},
      {"one line above the byte bound is taken alone", Logger::kMaxQueuedBytes * 2, 1},
  };
  for (bool next_by_print : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (next_by_print ? ", then Print" : ", then TryPrint"));
      auto out = std::make_shared<StuckWriter>();
      Logger logger(out);
      ASSERT_TRUE(logger.TryPrint("first"));
      // The writer thread must have taken "first" off the queue before the filling starts;
      // otherwise it would use up room and the last line expected to fit would be refused.
      ASSERT_TRUE(out->WaitStuck());
      std::vector<std::string> want = {"first"};
      for (size_t i = 0; i < c.fits; ++i) {
        // Pads the number with zeros to line_size characters, so each line has a known size and
        // differs from its neighbours.
        std::string line = fmt::format("{:0{}}", i, c.line_size);
        ASSERT_TRUE(logger.TryPrint(line)) << i;  // returns at once although the output is stuck
        want.push_back(line);
      }
      // Even these four bytes are refused in each case, since either the line count or the byte
      // sum is already at its bound. The three refusals are what the notice must report.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(logger.TryPrint("lost"));
      out->Release();
      // Empties the queue first, so that "after" is sure to find room.
      ASSERT_TRUE(logger.Flush());
      if (next_by_print) {
        logger.Print("after");
      } else {
        ASSERT_TRUE(logger.TryPrint("after"));
        ASSERT_TRUE(logger.Flush());
      }
      // The notice stands between the lines that fitted and "after", whichever path logs "after":
      // both queue it before their own line.
      want.push_back("[WARN] log: 3 lines dropped");
      want.push_back("after");
      EXPECT_EQ(out->Bodies(), want);
    }
  }
}

TEST(LoggerTest, LinesFromOneThreadKeepTheirOrderAcrossPrintAndTryPrint) {
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(out);
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    // Runs of queued lines, each followed by a direct one, so a direct line that did not wait
    // would overtake the queue.
    std::string line = fmt::format("line {}", i);
    // Three queued lines, then a direct one: 0, 1 and 2 go through TryPrint and 3 through Print.
    // As Print waits for the queue, it never holds more than three lines and TryPrint has no
    // reason to refuse.
    if (i % 4 == 3) {
      logger.Print(line);
    } else {
      ASSERT_TRUE(logger.TryPrint(line));
    }
    want.push_back(line + "\n");
  }
  ASSERT_TRUE(logger.Flush());
  auto writes = out->writes();
  ASSERT_EQ(writes.size(), want.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    // Compares only the end of each write, because the time prefix varies.
    ASSERT_EQ(writes[i].substr(writes[i].size() - want[i].size()), want[i]) << i;
  }
}

TEST(LoggerTest, FlushWaitsForTheQueueAndGivesUpWhenTheOutputIsStuck) {
  auto out = std::make_shared<StuckWriter>();
  Logger logger(out);
  EXPECT_TRUE(logger.Flush(std::chrono::milliseconds(0)));  // nothing queued
  ASSERT_TRUE(logger.TryPrint("one"));
  ASSERT_TRUE(out->WaitStuck());
  ASSERT_TRUE(logger.TryPrint("two"));
  // "one" counts as written only after its Write returns, so with the output held neither line is
  // done and the wait runs out.
  EXPECT_FALSE(logger.Flush(std::chrono::milliseconds(20)));
  out->Release();
  EXPECT_TRUE(logger.Flush());
  EXPECT_EQ(out->Bodies(), (std::vector<std::string>{"one", "two"}));
}

TEST(LoggerTest, DestructionDrainsTheQueueAndDoesNotHangOnAStuckOutput) {
  {
    auto out = std::make_shared<RecordingWriter>();
    {
      Logger logger(out);
      // No Flush follows: whatever is still queued at the closing brace has to be written by the
      // destructor's wait.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(logger.TryPrintf("line {}", i));
    }
    EXPECT_EQ(out->writes().size(), 100u);
  }
  auto out = std::make_shared<StuckWriter>();
  {
    Logger logger(out);
    ASSERT_TRUE(logger.TryPrint("held"));
    ASSERT_TRUE(out->WaitStuck());
    // Sits in the queue while the writer thread is held in its first batch, so the thread must
    // come back for it after the Logger is gone.
    ASSERT_TRUE(logger.TryPrint("queued behind it"));
  }  // returns after a bounded wait although the output never gives way
  // The writer thread, left behind, still finishes once the output moves.
  out->Release();
  // The Logger no longer exists to be flushed, so the test polls, for about 5 seconds at most
  // (1000 rounds of 5 ms).
  for (int i = 0; i < 1000 && out->Bodies().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(out->Bodies(), (std::vector<std::string>{"held", "queued behind it"}));
}

// On Linux this directory has one entry for each thread of the process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(LoggerTest, WriterThreadEndsWhenIdleAndComesBackForTheNextLine) {
  std::thread([] {}).join();  // sanitizer runtimes start a helper thread with the first thread
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(out);
  // Taken after the Logger is built, which starts no thread by itself; the first TryPrint does.
  const size_t baseline = ThreadCount();
  // The second round shows that a line logged after the writer thread has ended starts a new one.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(logger.TryPrintf("round {}", round));
    ASSERT_TRUE(logger.Flush());
    EXPECT_EQ(out->writes().size(), static_cast<size_t>(round + 1));
    // A logger nobody uses holds no thread (the count drops a moment after the thread ends).
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ThreadCount() > baseline && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(ThreadCount(), baseline) << "round " << round;
  }
}

TEST(RateLimitedLogTest, EmitsOncePerIntervalAndCountsWhatItHeldBack) {
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(out);
  const auto interval = std::chrono::milliseconds(50);
  RateLimitedLog limited(logger, interval);
  constexpr int kThreads = 4;
  std::atomic<int64_t> calls{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() - start < std::chrono::milliseconds(180)) {
        limited.Print("[WARN] x: refused");
        calls.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto elapsed = Clock::now() - start;
  // The next interval's first line carries whatever is still counted.
  std::this_thread::sleep_for(interval);
  // With the interval over and no other caller left, this call is due and collects the remaining
  // count, so the sum below can come out exact.
  limited.Print("[WARN] x: refused");
  calls.fetch_add(1);
  ASSERT_TRUE(logger.Flush());

  auto writes = out->writes();
  ASSERT_GE(writes.size(), 2u);
  // Runs of 180 ms at a 50 ms interval give 180 / 50 = 3, plus one for the line at the very start
  // and one for the final call: at most 5 lines.
  EXPECT_LE(static_cast<int64_t>(writes.size()), elapsed / interval + 2);
  int64_t accounted = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    int64_t more = 0;
    if (i == 0) {
      EXPECT_TRUE(RE2::FullMatch(writes[i], std::string(kPrefix) + R"(\[WARN\] x: refused\n)"))
          << writes[i];
    } else {
      EXPECT_TRUE(RE2::FullMatch(
          writes[i],
          std::string(kPrefix) + R"(\[WARN\] x: refused \((\d+) more since the last report\)\n)",
          &more))
          << writes[i];
    }
    // Each line stands for itself and the calls it reports as held back, so a plain line followed
    // by one with "12 more" accounts for 1 + 13 = 14 calls. The sum must equal the number of calls
    // made.
    accounted += 1 + more;
  }
  EXPECT_EQ(accounted, calls.load());
}

TEST(LogTimePrefixTest, UsesLocalTime) {
  // 2026-12-20 07:49:07 UTC.
  auto t = std::chrono::system_clock::from_time_t(1797752947);
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  // Makes the C library take up the new TZ; localtime_r is not required to look at the variable
  // again by itself.
  tzset();
  EXPECT_EQ(LogTimePrefix(t), "2026/12/20 07:49:07 ");
  // In a POSIX TZ string the offset is what must be added to local time to get UTC, so east is
  // negative: 07:49:07 plus 5:30 is 13:19:07.
  ASSERT_EQ(setenv("TZ", "XYZ-5:30", 1), 0);  // five and a half hours east of UTC
  tzset();
  EXPECT_EQ(LogTimePrefix(t), "2026/12/20 13:19:07 ");
  ASSERT_EQ(setenv("TZ", "ABC+10", 1), 0);  // ten hours west, the day before
  tzset();
  // The extra 999 ms must be cut off, not rounded up to the next second.
  EXPECT_EQ(LogTimePrefix(t + std::chrono::milliseconds(999)), "2026/12/19 21:49:07 ");
  // Leaves the process without the test's zone, as TZ is shared by all tests in it.
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, ProcessLoggerIsOneObject) {
  EXPECT_EQ(&Log(), &Log());
  EXPECT_NE(Log().Output(), nullptr);
}

}  // namespace
}  // namespace base
