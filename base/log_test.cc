#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <thread>
#include <vector>

namespace base {
namespace {

// Records each Write call separately.
class RecordingWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(data);
    return Error();
  }
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

const char kPrefix[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(LoggerTest, WritesOneDatedLinePerMessage) {
  struct Case {
    const char* msg;
    const char* body;  // what follows the prefix
  };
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
    ++seen[static_cast<size_t>(t * kEach + i)];
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(LogTimePrefixTest, UsesLocalTime) {
  // 2026-12-20 07:49:07 UTC.
  auto t = std::chrono::system_clock::from_time_t(1797752947);
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  EXPECT_EQ(LogTimePrefix(t), "2026/12/20 07:49:07 ");
  ASSERT_EQ(setenv("TZ", "XYZ-5:30", 1), 0);  // five and a half hours east of UTC
  tzset();
  EXPECT_EQ(LogTimePrefix(t), "2026/12/20 13:19:07 ");
  ASSERT_EQ(setenv("TZ", "ABC+10", 1), 0);  // ten hours west, the day before
  tzset();
  EXPECT_EQ(LogTimePrefix(t + std::chrono::milliseconds(999)), "2026/12/19 21:49:07 ");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, ProcessLoggerIsOneObject) {
  EXPECT_EQ(&Log(), &Log());
  EXPECT_NE(Log().Output(), nullptr);
}

}  // namespace
}  // namespace base
