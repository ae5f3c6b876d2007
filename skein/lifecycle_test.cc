// A session owns its threads and its connection: when sessions are gone, nothing of theirs
// remains in the process.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "skein/test_util.h"

namespace skein {
namespace {

using namespace std::chrono_literals;

using testing::CountEntries;

TEST(Lifecycle, SessionsLeaveNoThreadsOrDescriptors) {
  auto log = std::make_shared<testing::LogCapture>();
  auto config = testing::TestConfig(log);
  config->EnableKeepAlive = true;
  config->KeepAliveInterval = 1ms;
  auto listener = base::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(listener.err);

  // Some runtimes (the thread sanitizer's) start a helper thread of their own with the first
  // thread the program makes; it must be part of the baseline.
  std::thread([] {}).join();
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  std::vector<std::shared_ptr<Stream>> kept;
  for (int i = 0; i < 40; i++) {
    std::shared_ptr<base::Conn> a, b;
    if (i % 2 == 0) {
      auto pair = base::SocketPair();
      ASSERT_FALSE(pair.err);
      a = pair.a;
      b = pair.b;
    } else {
      auto dialed = base::DialTcp("127.0.0.1", listener.value->Port(), 10s);
      ASSERT_FALSE(dialed.err);
      auto accepted = listener.value->Accept();
      ASSERT_FALSE(accepted.err);
      a = dialed.value;
      b = accepted.value;
    }
    auto [client, cerr] = Client(a, config);
    auto [server, serr] = Server(b, config);
    ASSERT_FALSE(cerr);
    ASSERT_FALSE(serr);
    a.reset();
    b.reset();
    auto [out, oerr] = client->OpenStream();
    ASSERT_FALSE(oerr);
    ASSERT_FALSE(out->Write("ping", 4).err);
    auto [in, aerr] = server->AcceptStream();
    ASSERT_FALSE(aerr);
    char buf[4];
    ASSERT_FALSE(base::ReadFull(*in, buf, 4));
    // Ways to end: the client closes (the server sees the end), both are just dropped, or a
    // stream outlives its session.
    switch (i % 3) {
      case 0:
        client->Close();
        EXPECT_TRUE(server->AcceptStream().err);  // end of file, or a reset: unread pings
        break;
      case 1:
        break;
      case 2:
        kept.push_back(out);
        break;
    }
  }
  for (auto& s : kept) {
    char b;
    EXPECT_EQ(s->Read(&b, 1).err, base::kEOF);
    EXPECT_EQ(s->Write("x", 1).err, kErrStreamClosed);
    EXPECT_EQ(s->Session(), nullptr);
  }
  kept.clear();
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

// Frames that arrive back to back have their readers woken by the session's waker thread
// rather than by the receive thread: every reader still gets its data, and the waker ends
// with the session.
TEST(Lifecycle, ReadersOfFramesArrivingTogetherAllWakeAndTheWakerEnds) {
  auto log = std::make_shared<testing::LogCapture>();
  std::thread([] {}).join();
  const int threads = CountEntries("/proc/self/task");
  {
    auto pair = testing::MakeRawPair(false, testing::TestConfig(log));
    constexpr uint32_t kStreams = 40;
    std::string opens = testing::Headers(kStreams, [](uint32_t i) {
      return testing::MakeHeader(MsgType::WindowUpdate, SYN, 2 * i + 1, 0);
    });
    ASSERT_TRUE(pair.peer->SendBytes(opens));
    std::vector<std::future<std::string>> reads;
    for (uint32_t i = 0; i < kStreams; i++) {
      auto [s, err] = pair.session->AcceptStream();
      ASSERT_FALSE(err) << err.Text();
      reads.push_back(std::async(std::launch::async, [s = s] {
        char buf[32];
        auto [n, rerr] = s->Read(buf, sizeof buf);
        return rerr ? rerr.Text() : std::string(buf, n);
      }));
    }
    pair.peer->UntilPong();  // the window updates of the accepts are out; the readers wait
    std::this_thread::sleep_for(20ms);
    std::string frames;
    for (uint32_t i = 0; i < kStreams; i++) {
      std::string body = "data " + std::to_string(i);
      header h =
          testing::MakeHeader(MsgType::Data, 0, 2 * i + 1, static_cast<uint32_t>(body.size()));
      frames.append(reinterpret_cast<const char*>(h.data()), kHeaderSize);
      frames += body;
    }
    ASSERT_TRUE(pair.peer->SendBytes(frames));
    for (uint32_t i = 0; i < kStreams; i++) {
      if (reads[i].wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the reader of stream " << 2 * i + 1 << " was never woken";
        pair.session->Close();  // ends the waiting reads
      }
      EXPECT_EQ(reads[i].get(), "data " + std::to_string(i));
    }
    pair.session->Close();
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(log->Text(), "");
}

}  // namespace
}  // namespace skein
