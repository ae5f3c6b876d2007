// The real plugin served to peers that are not its host, and under limits of its own: a
// stranger on the port is refused before a byte of it is read; running out of descriptors
// makes the accept loop wait and retry instead of giving up with the port still open.

#include <sys/resource.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/e2e_util.h"
#include "pluginhost/test_util.h"

namespace plugin {
namespace {

using namespace plugin::testing;
using pluginhost::testing::ConnectAsUser;
using pluginhost::testing::kStrangerUid;
using pluginhost::testing::StrangerOutcome;

int PortOf(const pluginhost::HostClient& host) {
  const std::string& addr = host.handshake().address;
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

TEST(HostileE2ETest, OnlyTheOwnersConnectionsAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Launched p(RealBinary());
  ASSERT_TRUE(p.host);
  auto [provider, err] = DispenseProvider(p.conn());
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(ConnectAsUser(kStrangerUid, PortOf(*p.host)), StrangerOutcome::kClosedUnanswered);
  EXPECT_TRUE(p.log->WaitFor("[WARN] plugin: refused a connection from uid 65534\n", 30s))
      << p.log->Text();

  // The owner's connection went on being served, and a new one of the owner is served too.
  EXPECT_EQ(provider->Resources().size(), 2u);
  auto [again, aerr] = pluginhost::HostConnection::Connect(p.host->handshake().address, {});
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [second, serr] = DispenseProvider(*again);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(second->Resources().size(), 2u);
  second.reset();
  again->Close();
  provider.reset();
  EXPECT_EQ(p.host->Stop(), 0);
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(HostileE2ETest, RaisesItsDescriptorLimitToTheHardLimit) {
  Launched p(TestBinary(), Limits{.nofile = "20:200"});
  ASSERT_TRUE(p.host);
  EXPECT_EQ(OpenFileLimits(p.pid()), std::make_pair(std::string("200"), std::string("200")));
  EXPECT_EQ(p.host->Stop(), 0);
}

void SetDescriptors(ResourceProvider& provider, const char* what) {
  auto config = std::make_shared<core::ResourceConfig>();
  config->Config["descriptors"] = what;
  EXPECT_FALSE(provider.Configure(config));
}

// With no descriptor left, a new connection waits in the listener's queue; once descriptors
// are free again it is served, and the episode was logged once.
TEST(HostileE2ETest, AcceptWaitsOutRunningOutOfDescriptors) {
  Launched p(TestBinary(), Limits{.nofile = "64:64"});
  ASSERT_TRUE(p.host);
  auto [provider, err] = DispenseProvider(p.conn());
  ASSERT_FALSE(err) << err.Text();
  SetDescriptors(*provider, "hold");

  const std::string addr = p.host->handshake().address;
  auto late = std::async(std::launch::async, [addr]() -> base::Error {
    auto [conn, cerr] = pluginhost::HostConnection::Connect(addr, {});
    if (cerr) return cerr;
    auto [second, derr] = DispenseProvider(*conn);
    if (derr) return derr;
    if (second->Resources().size() != 2) return base::Error::New("no resource types");
    second.reset();
    conn->Close();
    return base::Error();
  });
  EXPECT_TRUE(p.log->WaitFor("[WARN] plugin: plugin server: accept: Too many open files (retrying)",
                             30s))
      << p.log->Text();
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout) << "served with no descriptor";

  SetDescriptors(*provider, "release");
  if (late.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the waiting connection was never served\n" << p.log->Text();
    p.host->process().Kill();  // ends the waiting call
  }
  base::Error late_err = late.get();
  EXPECT_FALSE(late_err) << late_err.Text();
  EXPECT_EQ(p.log->Count("(retrying)"), 1) << p.log->Text();
  EXPECT_EQ(p.log->Text().find("[ERR] plugin: plugin server:"), std::string::npos) << p.log->Text();
  provider.reset();
}

}  // namespace
}  // namespace plugin
