// A host that misbehaves in every way it can on a connection never crashes the plugin, and
// everything the plugin made for those connections goes away with them: after many
// dispense-and-close cycles its thread and descriptor counts are back at their baseline.

#include <future>

#include <gtest/gtest.h>

#include "plugin/e2e_util.h"
#include "skein/session.h"

namespace plugin {
namespace {

using namespace plugin::testing;

// One way of using and leaving a connection.
enum class Cycle {
  kCallAndClose,       // dispense, dial, call, close the dispensed stream (same connection)
  kNewConnection,      // a new connection: dispense, dial, call, close the connection
  kNeverDial,          // a new connection: dispense and go away without dialling
  kGarbageOnControl,   // a new connection: junk on the control stream
  kGarbageOnPlugin,    // a new connection: dispense, dial, junk on the dispensed stream
  kGarbageOnOutput,    // a new connection: junk on the output streams (read by nobody)
  kCloseMidCall,       // a new connection: go away while a call runs (test provider only)
  kRawConnectClose,    // a TCP connection closed at once
};

void Garbage(base::Conn& c) {
  const char junk[] = "\xff\xff\xff\xff not a frame at all \x00\x01";
  c.Write(junk, sizeof junk);
}

class LeakE2ETest : public ::testing::TestWithParam<const char*> {};

TEST_P(LeakE2ETest, CountsReturnToBaselineAfterManyCycles) {
  const bool test_provider = std::string(GetParam()) == TestBinary();
  Launched p(GetParam());
  ASSERT_TRUE(p.host);
  const std::string addr = p.host->handshake().address;
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  // One full cycle first, so that anything made once per process exists at the baseline.
  {
    auto [provider, err] = DispenseProvider(p.conn());
    ASSERT_FALSE(err) << err.Text();
    provider->Resources();
  }
  auto settle = [&](Counts want) {
    Counts now = CountsOf(p.pid());
    for (int i = 0; i < 1200 && !(now <= want); ++i) {
      std::this_thread::sleep_for(50ms);  // the plugin ends a connection's tasks on its own time
      now = CountsOf(p.pid());
    }
    return now;
  };
  // Tasks of the warm-up end on their own: take the lowest counts seen over a second.
  Counts baseline = CountsOf(p.pid());
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    Counts now = CountsOf(p.pid());
    baseline.threads = std::min(baseline.threads, now.threads);
    baseline.fds = std::min(baseline.fds, now.fds);
  }
  ASSERT_GT(baseline.threads, 0);

  std::vector<Cycle> cycles = {Cycle::kCallAndClose, Cycle::kNewConnection,
                               Cycle::kNeverDial,    Cycle::kGarbageOnControl,
                               Cycle::kGarbageOnPlugin, Cycle::kGarbageOnOutput,
                               Cycle::kRawConnectClose};
  if (test_provider) cycles.push_back(Cycle::kCloseMidCall);

  int slow_calls = 0;
  for (int i = 0; i < 100; ++i) {
    Cycle cycle = cycles[i % cycles.size()];
    SCOPED_TRACE(::testing::Message() << "cycle " << i);
    if (cycle == Cycle::kCallAndClose) {
      auto [provider, err] = DispenseProvider(p.conn());
      ASSERT_FALSE(err) << err.Text();
      EXPECT_FALSE(provider->Stop());
      continue;
    }
    if (cycle == Cycle::kRawConnectClose) {
      auto [raw, err] = base::DialTcp("127.0.0.1", port, 10s);
      ASSERT_FALSE(err);
      raw->Close();
      continue;
    }
    if (cycle == Cycle::kGarbageOnControl || cycle == Cycle::kGarbageOnOutput) {
      auto [raw, err] = base::DialTcp("127.0.0.1", port, 10s);
      ASSERT_FALSE(err);
      auto [session, serr] = skein::Client(raw);
      ASSERT_FALSE(serr);
      std::shared_ptr<skein::Stream> streams[3];
      for (auto& s : streams) {
        auto [stream, oerr] = session->OpenStream();
        ASSERT_FALSE(oerr);
        s = stream;
      }
      if (cycle == Cycle::kGarbageOnControl) {
        Garbage(*streams[0]);
        char b;
        streams[0]->Read(&b, 1);  // the plugin ends serving the control stream
      } else {
        Garbage(*streams[1]);
        Garbage(*streams[2]);
      }
      session->Close();
      continue;
    }
    auto [conn, cerr] = pluginhost::HostConnection::Connect(addr, {});
    ASSERT_FALSE(cerr) << cerr.Text();
    if (cycle == Cycle::kNeverDial) {
      auto [id, err] = conn->DispenseId("provider");
      EXPECT_FALSE(err);
    } else {
      auto [provider, err] = DispenseProvider(*conn);
      ASSERT_FALSE(err) << err.Text();
      if (cycle == Cycle::kNewConnection) {
        auto types = provider->Resources();
        if (test_provider) {
          EXPECT_EQ(types.size(), 2u);
        }
      } else if (cycle == Cycle::kGarbageOnPlugin) {
        auto [stream, derr] = conn->broker()->Dial(conn->DispenseId("provider").value);
        ASSERT_FALSE(derr);
        Garbage(*stream);
        char b;
        stream->Read(&b, 1);
        stream->Close();
      } else if (cycle == Cycle::kCloseMidCall) {
        auto info = std::make_shared<core::InstanceInfo>();
        info->Type = "test_slow";
        auto call = std::async(std::launch::async, [&, provider = provider] {
          return provider->Apply(info, nullptr, nullptr);
        });
        // Cut only once the call runs in the provider.
        EXPECT_TRUE(p.log->WaitFor("[DEBUG] test provider: slow apply started", 30s, ++slow_calls));
        conn->Close();
        EXPECT_TRUE(call.get().err) << "the call survived its connection";
        // The plugin's side of the call runs on until the provider returns; the
        // connection's tasks end after it.
      }
    }
    conn->Close();
  }

  Counts after = settle(baseline);
  RecordProperty("baseline_threads", baseline.threads);
  RecordProperty("baseline_fds", baseline.fds);
  EXPECT_LE(after.threads, baseline.threads);
  EXPECT_LE(after.fds, baseline.fds);
  // The plugin is still healthy.
  auto [provider, err] = DispenseProvider(p.conn());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(provider->Stop());
  EXPECT_EQ(p.host->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Binaries, LeakE2ETest, ::testing::Values(REAL_PLUGIN_BINARY, TEST_PLUGIN_BINARY),
                         [](const auto& info) {
                           return std::string(info.param) == REAL_PLUGIN_BINARY ? "Real" : "Test";
                         });

}  // namespace
}  // namespace plugin
