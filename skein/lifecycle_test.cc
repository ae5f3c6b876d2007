// A session owns its threads and its connection: when sessions are gone, nothing of theirs
// remains in the process.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace skein
