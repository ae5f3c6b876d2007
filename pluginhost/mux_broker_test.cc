#include "pluginhost/mux_broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pluginhost/test_util.h"
#include "rpc/client.h"

namespace pluginhost {
namespace {

using namespace std::chrono_literals;
using testing::BrokerPair;

TEST(MuxBrokerTest, NextIdCountsFromOne) {
  BrokerPair p;
  EXPECT_EQ(p.plugin.broker->NextId(), 1u);
  EXPECT_EQ(p.plugin.broker->NextId(), 2u);
  EXPECT_EQ(p.plugin.broker->NextId(), 3u);
  // The other side counts on its own.
  EXPECT_EQ(p.host.broker->NextId(), 1u);
}

// Both orders of Accept and Dial pair the stream, and the bytes after the exchange arrive.
TEST(MuxBrokerTest, PairsStreamsInEitherOrder) {
  for (bool accept_first : {true, false}) {
    SCOPED_TRACE(accept_first ? "accept first" : "dial first");
    BrokerPair p;
    uint32_t id = p.plugin.broker->NextId();
    std::future<base::Result<StreamPtr>> accepted;
    std::future<base::Result<StreamPtr>> dialled;
    if (accept_first) {
      accepted = std::async(std::launch::async, [&] { return p.plugin.broker->Accept(id); });
      dialled = std::async(std::launch::async, [&] { return p.host.broker->Dial(id); });
    } else {
      dialled = std::async(std::launch::async, [&] { return p.host.broker->Dial(id); });
      ASSERT_TRUE(testing::WaitUntil([&] { return p.plugin.broker->HasWaitingStream(id); }));
      accepted = std::async(std::launch::async, [&] { return p.plugin.broker->Accept(id); });
    }
    auto [a, aerr] = accepted.get();
    auto [d, derr] = dialled.get();
    ASSERT_FALSE(aerr) << aerr.Text();
    ASSERT_FALSE(derr) << derr.Text();
    ASSERT_FALSE(d->Write("ping", 4).err);
    char buf[4];
    ASSERT_FALSE(base::ReadFull(*a, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
}

TEST(MuxBrokerTest, AcknowledgementIsTheIdLittleEndian) {
  BrokerPair p;
  auto accepted = std::async(std::launch::async, [&] { return p.plugin.broker->Accept(0x01020304); });
  auto [raw, err] = p.host.session->OpenStream();
  ASSERT_FALSE(err);
  const uint8_t id[4] = {0x04, 0x03, 0x02, 0x01};
  ASSERT_FALSE(raw->Write(id, 4).err);
  uint8_t ack[4];
  ASSERT_FALSE(base::ReadFull(*raw, ack, 4));
  EXPECT_EQ(std::vector<uint8_t>(ack, ack + 4), std::vector<uint8_t>(id, id + 4));
  EXPECT_FALSE(accepted.get().err);
}

TEST(MuxBrokerTest, DialRejectsAWrongAcknowledgement) {
  BrokerPair p(/*plugin_broker=*/false);
  // A peer that answers every stream with the id 8, whatever it was asked for.
  std::thread peer([&] {
    auto [s, err] = p.plugin.session->AcceptStream();
    if (err) return;
    uint8_t id[4];
    if (base::ReadFull(*s, id, 4)) return;
    const uint8_t eight[4] = {8, 0, 0, 0};
    s->Write(eight, 4);
    char b;
    s->Read(&b, 1);  // until the dialler closes
  });
  auto [stream, err] = p.host.broker->Dial(7);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err.Text(), "bad ack: 8 (expected 7)");
  p.host.Stop();
  peer.join();
}

TEST(MuxBrokerTest, AcceptTimesOutWhenNobodyDials) {
  BrokerPair p;
  auto start = std::chrono::steady_clock::now();
  auto [stream, err] = p.plugin.broker->Accept(p.plugin.broker->NextId());
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err.Text(), "timeout waiting for accept");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s - 50ms);
}

// A stream nobody takes is closed after the wait (the dialler sees the end instead of an
// acknowledgement), and a later Accept for its id waits afresh and fails.
TEST(MuxBrokerTest, UnclaimedStreamIsClosed) {
  BrokerPair p;
  auto [stream, err] = p.host.broker->Dial(3);
  EXPECT_EQ(stream, nullptr);
  EXPECT_TRUE(err) << "dial of an unclaimed id succeeded";
  auto [late, lerr] = p.plugin.broker->Accept(3);
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(lerr.Text(), "timeout waiting for accept");
}

// A second stream for an id whose slot is taken is closed at once; the first is unaffected.
TEST(MuxBrokerTest, SecondStreamForATakenIdIsClosedAtOnce) {
  BrokerPair p;
  auto first = std::async(std::launch::async, [&] { return p.host.broker->Dial(5); });
  ASSERT_TRUE(testing::WaitUntil([&] { return p.plugin.broker->HasWaitingStream(5); }));
  auto start = std::chrono::steady_clock::now();
  auto [second, err] = p.host.broker->Dial(5);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the second stream waited";
  auto [a, aerr] = p.plugin.broker->Accept(5);
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [d, derr] = first.get();
  EXPECT_FALSE(derr) << derr.Text();
}

// A stream that never names its id is dropped after a bounded wait, and streams behind it
// are still paired.
TEST(MuxBrokerTest, SilentStreamDoesNotStallTheLoop) {
  BrokerPair p;
  auto [silent, err] = p.host.session->OpenStream();
  ASSERT_FALSE(err);
  char b;
  auto [n, rerr] = silent->Read(&b, 1);  // ends when the plugin side closes it
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(rerr);
  uint32_t id = p.plugin.broker->NextId();
  auto accepted = std::async(std::launch::async, [&] { return p.plugin.broker->Accept(id); });
  auto [d, derr] = p.host.broker->Dial(id);
  EXPECT_FALSE(derr) << derr.Text();
  EXPECT_FALSE(accepted.get().err);
}

// Shutdown wakes an Accept at once instead of leaving it to its full wait.
TEST(MuxBrokerTest, ShutdownEndsPendingAccepts) {
  BrokerPair p;
  auto accepted = std::async(std::launch::async, [&] { return p.plugin.broker->Accept(9); });
  ASSERT_TRUE(testing::WaitUntil([&] { return p.plugin.broker->HasWaitingAccept(9); }));
  auto start = std::chrono::steady_clock::now();
  p.plugin.Stop();
  auto [s, err] = accepted.get();
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(MuxBrokerTest, AcceptAndServeServesPlugin) {
  BrokerPair p;
  uint32_t id = p.host.broker->NextId();
  rpc::Service svc;
  svc.Method("Echo", [](std::string& in, std::string& out) {
    out = in;
    return base::Error();
  });
  p.host.broker->Go([&, id, svc = std::move(svc)]() mutable {
    p.host.broker->AcceptAndServe(id, std::move(svc));
  });
  auto [stream, err] = p.plugin.broker->Dial(id);
  ASSERT_FALSE(err) << err.Text();
  rpc::Client client(stream);
  std::string out;
  ASSERT_FALSE(client.Call("Plugin.Echo", std::string("hi"), out));
  EXPECT_EQ(out, "hi");
}

int ThreadsOfThisProcess() { return testing::CountEntries("/proc/self/task"); }

// What an AcceptAsync comes to, in both orders of arrival, and when nobody dials.
TEST(MuxBrokerTest, AcceptAsyncUsesTheStreamOrFailsInTime) {
  for (const char* order : {"accept first", "dial first", "never dialled"}) {
    SCOPED_TRACE(order);
    BrokerPair p;
    uint32_t id = p.plugin.broker->NextId();
    std::promise<base::Result<StreamPtr>> outcome;
    base::Signal finished;
    auto use = [&](StreamPtr s) {
      outcome.set_value({s, base::Error()});
      finished.Wait();  // the broker's task may block for as long as it serves the stream
    };
    auto failed = [&](base::Error err) { outcome.set_value({nullptr, err}); };
    std::future<base::Result<StreamPtr>> dialled;
    auto start = std::chrono::steady_clock::now();
    if (std::string(order) == "dial first") {
      dialled = std::async(std::launch::async, [&] { return p.host.broker->Dial(id); });
      ASSERT_TRUE(testing::WaitUntil([&] { return p.plugin.broker->HasWaitingStream(id); }));
      p.plugin.broker->AcceptAsync(id, use, failed);
    } else {
      p.plugin.broker->AcceptAsync(id, use, failed);
      EXPECT_TRUE(p.plugin.broker->HasWaitingAccept(id));
      if (std::string(order) == "accept first") {
        dialled = std::async(std::launch::async, [&] { return p.host.broker->Dial(id); });
      }
    }
    auto [stream, err] = outcome.get_future().get();
    if (std::string(order) == "never dialled") {
      EXPECT_EQ(err.Text(), "timeout waiting for accept");
      EXPECT_GE(std::chrono::steady_clock::now() - start, 5s - 50ms);
      EXPECT_FALSE(p.plugin.broker->HasWaitingAccept(id));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto [d, derr] = dialled.get();
    ASSERT_FALSE(derr) << derr.Text();
    ASSERT_FALSE(d->Write("ping", 4).err);
    char buf[4];
    ASSERT_FALSE(base::ReadFull(*stream, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    finished.Close();
  }
}

// Waiting for ids costs no thread each: a thousand pending AcceptAsyncs and a thousand
// unclaimed streams are kept by the broker's one timer.
TEST(MuxBrokerTest, PendingIdsHoldNoThreadEach) {
  BrokerPair p;
  const int before = ThreadsOfThisProcess();
  std::atomic<int> failures{0};
  for (int i = 0; i < 1000; ++i) {
    p.plugin.broker->AcceptAsync(
        p.plugin.broker->NextId(), [](StreamPtr) {}, [&](base::Error) { ++failures; });
  }
  // Streams for ids nobody reserved (the host side dials and waits for an acknowledgement
  // that never comes, so the dials run on a few threads of the test's own).
  std::vector<std::future<base::Result<StreamPtr>>> dials;
  for (uint32_t id = 100001; id < 100001 + 200; ++id) {
    dials.push_back(std::async(std::launch::async, [&, id] { return p.host.broker->Dial(id); }));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return p.plugin.broker->HasWaitingStream(100200); }));
  // The 200 dialling threads are the test's; the broker adds its timer at most, and the
  // session the thread that wakes readers when frames come in quick succession.
  EXPECT_LE(ThreadsOfThisProcess(), before + 200 + 2);
  for (auto& d : dials) EXPECT_TRUE(d.get().err) << "an unclaimed stream was acknowledged";
  EXPECT_TRUE(testing::WaitUntil([&] { return failures == 1000; }));
}

}  // namespace
}  // namespace pluginhost
