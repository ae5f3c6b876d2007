/*
 * Checks the configuration defaults, the order in which VerifyConfig reports problems, and that
 * Server and Client return no session for a config it refuses.
 */
#include "skein/config.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/net.h"
#include "skein/session.h"

namespace skein {
namespace {

using namespace std::chrono_literals;

TEST(Config, Defaults) {
  auto c = DefaultConfig();
  EXPECT_EQ(c->AcceptBacklog, 256);
  EXPECT_TRUE(c->EnableKeepAlive);
  EXPECT_EQ(c->KeepAliveInterval, 30s);
  EXPECT_EQ(c->ConnectionWriteTimeout, 10s);
  EXPECT_EQ(c->MaxStreamWindowSize, 262144u);
  EXPECT_FALSE(VerifyConfig(*c));
}

TEST(Config, LogOutputIsStandardErrorWhenTheConfigIsMade) {
  auto before = base::Stderr();
  auto pipe = base::MakePipe();
  ASSERT_FALSE(pipe.err);
  auto other = base::NewFdWriter(std::move(pipe.value.write));
  // The standard-error writer is shared by the whole process, so it is put back before the checks.
  // The later DefaultConfig call then gets the old writer, while made keeps the pipe's.
  base::SetStderr(other);
  auto made = DefaultConfig();
  base::SetStderr(before);
  EXPECT_EQ(made->LogOutput, other);
  EXPECT_EQ(DefaultConfig()->LogOutput, before);
}

TEST(Config, VerifyReportsTheFirstProblem) {
  struct Case {
    int backlog;
    base::Duration interval;
    uint32_t window;
    const char* want;  // empty: accepted
  };
  // Rows with several bad fields pin the order of the checks: {-1, 0s, 1} fails all three and must
  // report the backlog. 262143 and 262144 sit on either side of the window's lower bound.
  const Case kCases[] = {
      {0, 30s, 262144, "backlog must be positive"},
      {-1, 0s, 1, "backlog must be positive"},
      {1, 0s, 1, "keep-alive interval must be positive"},
      {1, -1s, 262144, ""},  // only zero is refused
      {1, 1ns, 262143, "MaxStreamWindowSize must be larger than 262144"},
      {1, 1ns, 262144, ""},
      {256, 30s, 1u << 24, ""},
  };
  for (const auto& c : kCases) {
    Config config;
    config.AcceptBacklog = c.backlog;
    config.KeepAliveInterval = c.interval;
    config.MaxStreamWindowSize = c.window;
    // Success has an empty Text(), so one comparison covers accepted and refused configs.
    EXPECT_EQ(VerifyConfig(config).Text(), c.want)
        << c.backlog << " " << c.interval.count() << " " << c.window;
  }
}

TEST(Config, RefusedConfigMakesNoSession) {
  auto pair = base::SocketPair();
  ASSERT_FALSE(pair.err);
  auto config = DefaultConfig();
  config->MaxStreamWindowSize = 262143;
  auto [s, err] = Server(pair.a, config);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "MaxStreamWindowSize must be larger than 262144");
  // The same end of the pair can be passed again, since the refused Server call made no session on
  // it.
  auto [c, cerr] = Client(pair.a, config);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(cerr);
}

}  // namespace
}  // namespace skein
