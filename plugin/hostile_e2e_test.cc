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
#include "skein/frame.h"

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

// The lowest thread count of a process seen over a second (threads of finished work, and
// call threads idle for half a second, end on their own time).
int SettledThreads(pid_t pid) {
  int low = CountsOf(pid).threads;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    low = std::min(low, CountsOf(pid).threads);
  }
  return low;
}

// A dispensed id that is never dialled waits for its stream without a thread of its own.
TEST(HostileE2ETest, UndialledDispensesHoldNoThreadEach) {
  Launched p(TestBinary());
  ASSERT_TRUE(p.host);
  ASSERT_FALSE(p.conn().DispenseId("provider").err);  // the waiting machinery exists
  const int baseline = SettledThreads(p.pid());
  for (int i = 0; i < 3000; ++i) {
    auto [id, err] = p.conn().DispenseId("provider");
    ASSERT_FALSE(err) << err.Text();
  }
  // Calls on the control stream run on the RPC server's reused threads; nothing else grows.
  EXPECT_LE(CountsOf(p.pid()).threads, baseline + 8);
  EXPECT_TRUE(p.log->WaitFor("[ERR] tether: plugin dispense error: provider: timeout waiting for "
                             "accept",
                             30s, 2));
  EXPECT_EQ(p.host->Stop(), 0);
}

// Connections do not each cost what they did (seven threads apiece).
TEST(HostileE2ETest, ConnectionsCostFewerThanSevenThreadsEach) {
  Launched p(TestBinary());
  ASSERT_TRUE(p.host);
  const int baseline = SettledThreads(p.pid());
  constexpr int kConnections = 100;
  std::vector<std::unique_ptr<pluginhost::HostConnection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto [conn, err] = pluginhost::HostConnection::Connect(p.host->handshake().address, {});
    ASSERT_FALSE(err) << err.Text();
    conns.push_back(std::move(conn));
  }
  // Every connection is set up once a call on it has been answered.
  for (auto& conn : conns) ASSERT_FALSE(conn->DispenseId("nothing").value);
  const int per_connection_x100 = (SettledThreads(p.pid()) - baseline) * 100 / kConnections;
  RecordProperty("threads_per_connection_x100", per_connection_x100);
  EXPECT_LT(per_connection_x100, 700);
  for (auto& conn : conns) conn->Close();
  EXPECT_EQ(p.host->Stop(), 0);
}

// A connection made while the plugin's user may start no more threads is refused or closed;
// the process, its other connections and their calls go on, and once threads are free again
// new connections are served.
TEST(HostileE2ETest, RunningOutOfThreadsEndsConnectionsNotTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the plugin as a user of its own";
  Launched p(TestBinary(), Limits{.nofile = "", .nproc = 40, .uid = FreshUid()});
  ASSERT_TRUE(p.host);
  auto [provider, err] = DispenseProvider(p.conn());
  ASSERT_FALSE(err) << err.Text();

  const std::string addr = p.host->handshake().address;
  struct Served {
    std::unique_ptr<pluginhost::HostConnection> conn;
    std::shared_ptr<ResourceProvider> provider;
    base::Error err;
  };
  auto serve_one = [addr] {
    Served s;
    auto [conn, cerr] = pluginhost::HostConnection::Connect(addr, {});
    if (cerr) return Served{nullptr, nullptr, cerr};
    s.conn = std::move(conn);
    auto [prov, derr] = DispenseProvider(*s.conn);
    if (!derr && prov->Resources().size() != 2) derr = base::Error::New("no resource types");
    s.provider = prov;
    s.err = derr;
    return s;
  };
  std::vector<Served> held;
  int failed = 0;
  std::string failures;  // what the host was told
  for (int i = 0; i < 40 && failed < 3; ++i) {
    auto attempt = std::async(std::launch::async, serve_one);
    if (attempt.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "a connection neither served nor closed\n" << p.log->Text();
      p.host->process().Kill();
      attempt.get();
      return;
    }
    Served s = attempt.get();
    if (s.err) {
      ++failed;
      failures += s.err.Text() + "\n";
      if (s.conn) s.conn->Close();
      continue;
    }
    held.push_back(std::move(s));
  }
  EXPECT_EQ(failed, 3) << "the limit was never reached\n" << p.log->Text();
  EXPECT_FALSE(p.host->process().Wait(0s).has_value()) << p.log->Text();
  // A call on a connection that is served needs a thread too: it gets one or an error reply.
  if (base::Error stop_err = provider->Stop()) {
    EXPECT_EQ(stop_err.Text(), "rpc: cannot start a thread for the call");
  }

  for (auto& s : held) {
    s.provider.reset();
    s.conn->Close();
  }
  Served again;
  for (int i = 0; i < 100; ++i) {  // the closed connections' threads end on their own time
    again = serve_one();
    if (!again.err) break;
    if (again.conn) again.conn->Close();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(again.err) << again.err.Text() << "\n" << p.log->Text();
  if (again.conn) again.conn->Close();
  EXPECT_EQ(provider->Resources().size(), 2u) << "the first connection is not served any more";
  provider.reset();
  EXPECT_EQ(p.host->Stop(), 0);
  // The failures were for want of threads: told to the host as a call's error reply, or
  // logged where a connection was closed. The log's own writer thread may have been among
  // those that could not start: its lines are certain to be out only once the plugin ended.
  EXPECT_NE((failures + p.log->Text()).find("cannot start a thread"), std::string::npos)
      << failures << p.log->Text();
}

// A connection to which the test can add frames of its own between those its session writes.
// The session writes a frame without a body in one Write, and the test adds frames only while
// no data frame is underway, so no frame is cut in two.
class InjectingConn final : public base::Conn {
 public:
  explicit InjectingConn(std::shared_ptr<base::FdConn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Result<size_t> Write(const void* data, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->Write(data, n);
  }
  base::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  base::Error Inject(const std::string& frames) {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->Write(frames.data(), frames.size()).err;
  }

 private:
  std::shared_ptr<base::FdConn> inner_;
  std::mutex mu_;
};

// Frames that each make the plugin's session refuse something (and once logged a line for
// each, which, copied back over the same session, wedged it): it answers a ping within a
// second and serves a call afterwards, and nothing of the connection stays once it is closed.
// The connection is the plugin's only one, as its log then has no other way out.
TEST(HostileE2ETest, FloodsOfRefusedFramesDoNotWedgeTheSession) {
  pluginhost::LaunchOptions opts;
  opts.path = RealBinary();
  opts.env = {CookieEnv(), "PLUGIN_MIN_PORT=0", "PLUGIN_MAX_PORT=0"};
  auto log = std::make_shared<pluginhost::CaptureWriter>();
  opts.stderr_sink = log;
  auto [proc, err] = pluginhost::PluginProcess::Start(opts);
  ASSERT_FALSE(err) << err.Text();
  auto [info, herr] = proc->ReadHandshake(kProtocolVersion, 60s);
  ASSERT_FALSE(herr) << herr.Text();
  const int port = std::stoi(info.address.substr(info.address.rfind(':') + 1));
  const int baseline_threads = SettledThreads(proc->pid());
  const int baseline_fds = CountsOf(proc->pid()).fds;

  struct Flood {
    const char* name;
    uint16_t flags;
    int count;
  };
  auto forwarded = std::make_shared<pluginhost::CaptureWriter>();  // the session's own log
  const Flood kFloods[] = {{"SYNs", skein::SYN, 5000},
                           {"window updates for unknown streams", 0, 20000}};
  for (const auto& flood : kFloods) {
    SCOPED_TRACE(flood.name);
    auto [raw, derr] = base::DialTcp("127.0.0.1", port, 10s);
    ASSERT_FALSE(derr) << derr.Text();
    auto conn = std::make_shared<InjectingConn>(raw);
    pluginhost::ConnectOptions copts;
    copts.stderr_sink = forwarded;
    auto [host, oerr] = pluginhost::HostConnection::Open(conn, copts);
    ASSERT_FALSE(oerr) << oerr.Text();
    auto [provider, perr] = DispenseProvider(*host);
    ASSERT_FALSE(perr) << perr.Text();
    ASSERT_EQ(provider->Resources().size(), 2u);

    std::string frames;
    for (int i = 0; i < flood.count; ++i) {
      skein::header h;
      // Odd ids are the host's; these are far above any it opens itself.
      h.encode(skein::MsgType::WindowUpdate, flood.flags, 100001 + 2 * static_cast<uint32_t>(i), 0);
      frames.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    ASSERT_FALSE(conn->Inject(frames));

    auto [rtt, ping_err] = host->session()->Ping();
    EXPECT_FALSE(ping_err) << ping_err.Text() << "\n" << log->Text();
    EXPECT_LT(rtt, 1s);
    EXPECT_EQ(provider->Resources().size(), 2u);
    provider.reset();
    host->Close();
  }

  Counts after = CountsOf(proc->pid());
  for (int i = 0; i < 600 && !(after <= Counts{baseline_threads, baseline_fds}); ++i) {
    std::this_thread::sleep_for(50ms);  // the plugin ends a connection's tasks on its own time
    after = CountsOf(proc->pid());
  }
  EXPECT_LE(after.threads, baseline_threads) << log->Text() << forwarded->Text();
  EXPECT_LE(after.fds, baseline_fds) << log->Text() << forwarded->Text();
}

}  // namespace
}  // namespace plugin
