#include "pluginhost/rpc_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/net.h"
#include "pluginhost/capture_writer.h"
#include "pluginhost/host_client.h"
#include "rpc/client.h"
#include "skein/session.h"

namespace pluginhost {
namespace {

using namespace std::chrono_literals;

// A kind whose object answers "Plugin.Hello" with its own serial number.
class CountingPlugin final : public Plugin {
 public:
  base::Result<rpc::Service> Server(const std::shared_ptr<MuxBroker>&) override {
    int serial = ++made_;
    rpc::Service svc;
    svc.Method("Hello", [serial](rpc::Empty&, int& out) {
      out = serial;
      return base::Error();
    });
    return {std::move(svc), base::Error()};
  }
  std::atomic<int> made_{0};
};

class RefusingPlugin final : public Plugin {
 public:
  base::Result<rpc::Service> Server(const std::shared_ptr<MuxBroker>&) override {
    return {rpc::Service(), base::Error::New("no such thing here")};
  }
};

// One connection served in-process over a socket pair, the host's side built on HostConnection.
class RPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CaptureWriter>();
    base::Log().SetOutput(log_);
    done_ = std::make_shared<base::Signal>();
    PluginSet plugins{{"thing", counting_}, {"refused", std::make_shared<RefusingPlugin>()}};
    server_ = std::make_unique<RPCServer>(plugins, nullptr, nullptr, done_);
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err);
    plugin_end_ = pair.a;
    host_end_ = pair.b;
    serving_ = std::thread([this] { server_->ServeConn(plugin_end_); });
  }
  void TearDown() override {
    host_.reset();
    host_end_->Close();
    serving_.join();
    // Lines of this connection still queued would otherwise reach the next test's log.
    base::Log().Flush();
    base::Log().SetOutput(base::NewFdWriter(2));
  }
  void Connect() {
    auto [h, err] = HostConnection::Open(host_end_, {});
    ASSERT_FALSE(err) << err.Text();
    host_ = std::move(h);
  }

  std::shared_ptr<CountingPlugin> counting_ = std::make_shared<CountingPlugin>();
  std::shared_ptr<CaptureWriter> log_;
  std::shared_ptr<base::Signal> done_;
  std::unique_ptr<RPCServer> server_;
  std::shared_ptr<base::FdConn> plugin_end_, host_end_;
  std::thread serving_;
  std::unique_ptr<HostConnection> host_;
};

TEST_F(RPCServerTest, DispenseGivesFreshObjectsOnIdsOneAndTwo) {
  Connect();
  for (int want : {1, 2}) {
    auto [id, err] = host_->DispenseId("thing");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(id, static_cast<uint32_t>(want));
    auto [stream, derr] = host_->broker()->Dial(id);
    ASSERT_FALSE(derr) << derr.Text();
    rpc::Client client(stream);
    int serial = 0;
    ASSERT_FALSE(client.Call("Plugin.Hello", rpc::Empty{}, serial));
    EXPECT_EQ(serial, want);
  }
}

TEST_F(RPCServerTest, DispenseErrors) {
  Connect();
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case kCases[] = {{"resource", "unknown plugin type: resource"},
                         {"refused", "no such thing here"}};
  for (const auto& c : kCases) {
    auto [id, err] = host_->DispenseId(c.kind);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_NE(err.As<rpc::ServerError>(), nullptr) << "not the server's error: " << c.kind;
  }
  // No id was used up by the failures, and the connection still dispenses.
  auto [id, err] = host_->DispenseId("thing");
  EXPECT_FALSE(err);
  EXPECT_EQ(id, 1u);
}

TEST_F(RPCServerTest, UndialledDispenseIsLoggedAndDropped) {
  Connect();
  auto [id, err] = host_->DispenseId("thing");
  ASSERT_FALSE(err);
  EXPECT_TRUE(log_->WaitFor("[ERR] tether: plugin dispense error: thing: timeout waiting for accept",
                            30s));
  auto [stream, derr] = host_->broker()->Dial(id);
  EXPECT_TRUE(derr) << "a dropped id was still served";
}

TEST_F(RPCServerTest, QuitFiresDoneOnce) {
  Connect();
  for (int i = 0; i < 2; ++i) {
    rpc::EmptyRecord reply;
    EXPECT_FALSE(host_->control().Call("Control.Quit", true, reply));
  }
  EXPECT_TRUE(done_->IsClosed());
}

TEST_F(RPCServerTest, ConnectAndCloseLogsNothing) {
  host_end_->Close();
  serving_.join();
  serving_ = std::thread([] {});
  base::Log().Flush();
  EXPECT_EQ(log_->Text(), "");
}

// The host opens the control stream only and goes away. Whether the plugin had acknowledged
// the control stream before the connection went depends on timing (it logs a failed control
// accept otherwise), so the host waits a little longer on each attempt.
TEST(RPCServerAloneTest, OnlyControlStreamLogsStreamZero) {
  auto log = std::make_shared<CaptureWriter>();
  base::Log().SetOutput(log);
  bool seen = false;
  for (int attempt = 1; attempt <= 10 && !seen; ++attempt) {
    RPCServer server({}, nullptr, nullptr, std::make_shared<base::Signal>());
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err);
    std::thread serving([&] { server.ServeConn(pair.a); });
    auto [session, err] = skein::Client(pair.b);
    ASSERT_FALSE(err);
    auto [control, cerr] = session->OpenStream();
    ASSERT_FALSE(cerr);
    ASSERT_FALSE(control->Write("x", 1).err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    session->Close();
    serving.join();
    base::Log().Flush();
    seen = log->Text().find("[ERR] plugin: accepting stream 0: ") != std::string::npos;
  }
  base::Log().SetOutput(base::NewFdWriter(2));
  EXPECT_TRUE(seen) << log->Text();
}

// Runs in a child process of its own: serves one connection when not a single descriptor is
// left, and ends with status 0 when the connection was closed with the log line, 1 when it was
// served without it. Before that could happen, an alarm ends a child that hangs.
[[noreturn]] void ServeWithNoDescriptorLeft() {
  alarm(20);
  auto log = std::make_shared<CaptureWriter>();
  base::Log().SetOutput(log);
  auto out = base::MakePipe();
  auto errp = base::MakePipe();
  auto pair = base::SocketPair();
  if (out.err || errp.err || pair.err) std::_Exit(2);
  RPCServer server({}, std::make_shared<OutputPipe>(std::move(out.value.read)),
                   std::make_shared<OutputPipe>(std::move(errp.value.read)),
                   std::make_shared<base::Signal>());
  // The lowest free descriptor number as the limit: nothing new can be opened.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(probe);
  rlimit lim{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
  std::thread host([&] {
    auto [h, err] = HostConnection::Open(pair.b, {});
    if (!err) h->Close();
    pair.b->Close();
  });
  server.ServeConn(pair.a);
  host.join();
  base::Log().Flush();
  std::string text = log->Text();
  std::fputs(text.c_str(), stderr);
  bool closed = text.find("[ERR] plugin: connection closed: eventfd: Too many open files") !=
                std::string::npos;
  std::_Exit(closed ? 0 : 1);
}

// Without a descriptor for its wake-up, the copy tasks of a connection could never be ended
// and serving it would never return: the connection is closed at once instead.
TEST(RPCServerDeathTest, ConnectionWithoutAWakeUpIsClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithNoDescriptorLeft(), ::testing::ExitedWithCode(0), "connection closed");
}

}  // namespace
}  // namespace pluginhost
