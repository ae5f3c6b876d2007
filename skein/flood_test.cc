// Floods from a careless or hostile peer: openings past the backlog and frames for streams
// that do not exist, each of which the session answers or logs. The session keeps serving, its
// log lines never make its threads wait, and each kind of warning comes at most once a second
// with the count of those it stood for.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "skein/test_util.h"

namespace skein {
namespace {

using namespace std::chrono_literals;
using testing::Headers;
using testing::LogCapture;
using testing::MakeHeader;
using testing::MakeRawPair;

constexpr uint32_t kSyns = 5000;
constexpr uint32_t kStrayUpdates = 20000;
constexpr uint32_t kBacklog = 256;

// 5,000 openings (ids 1, 3, 5, ...), then 20,000 window updates for streams never opened.
std::string Flood() {
  return Headers(kSyns, [](uint32_t i) { return MakeHeader(MsgType::WindowUpdate, SYN, 2 * i + 1, 0); }) +
         Headers(kStrayUpdates, [](uint32_t i) {
           return MakeHeader(MsgType::WindowUpdate, 0, 100001 + 2 * i, 0);
         });
}

// Sends the flood and then ping pingID from a thread of its own, while this thread reads what
// the session sends back up to the ping's reply. Returns the number of refusals (RST) seen, or
// -1 when the reply never came.
int FloodUntilPong(testing::RawPeer& peer, uint32_t pingID) {
  std::string flood = Flood();
  std::thread sender([&] {
    peer.SendBytes(flood);
    peer.Send(MsgType::Ping, SYN, 0, pingID);
  });
  int resets = 0;
  bool pong = false;
  while (auto f = peer.Next()) {
    if (f->hdr.MsgType() == static_cast<uint8_t>(MsgType::Ping) && f->hdr.Length() == pingID) {
      pong = true;
      break;
    }
    if (f->hdr.Flags() & RST) resets++;
  }
  // A session that stopped reading would hold the sender for good.
  if (!pong) peer.conn().Close();
  sender.join();
  return pong ? resets : -1;
}

// The peer opens a stream from the backlog's head, sends a word and gets one back.
void ExpectServesAStream(Session& s, testing::RawPeer& peer) {
  auto accepted = s.AcceptStream();
  ASSERT_FALSE(accepted.err) << accepted.err.Text();
  auto stream = accepted.value;
  auto ack = peer.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->hdr.String(), "Vsn:0 Type:1 Flags:2 StreamID:1 Length:0");
  ASSERT_TRUE(peer.Send(MsgType::Data, 0, 1, 5, "hello"));
  char buf[8];
  auto [n, err] = stream->Read(buf, sizeof buf);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(buf, n), "hello");
  ASSERT_FALSE(stream->Write("world", 5).err);
  auto back = peer.Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:5");
  EXPECT_EQ(back->body, "world");
}

TEST(Flood, BlockedLogOutputNeverStopsTheSession) {
  // The log goes to a pipe that nobody reads until the end: once its buffer is full, every
  // write to it blocks.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]);
  auto config = DefaultConfig();
  config->EnableKeepAlive = false;
  config->LogOutput = base::NewFdWriter(base::UniqueFd(fds[1]));
  auto pair = MakeRawPair(false, config);
  config.reset();

  int resets = FloodUntilPong(*pair.peer, 1);
  EXPECT_EQ(resets, static_cast<int>(kSyns - kBacklog)) << "-1: no reply to the ping";
  if (resets >= 0) {
    ASSERT_TRUE(pair.peer->Send(MsgType::Ping, SYN, 0, 2));
    auto pong = pair.peer->Next(1s);
    ASSERT_TRUE(pong) << "no ping reply within 1 s";
    EXPECT_EQ(pong->hdr.String(), "Vsn:0 Type:2 Flags:2 StreamID:0 Length:2");
    ExpectServesAStream(*pair.session, *pair.peer);
  }

  // Read the log from here on, so that the session can finish what it queued and go.
  std::thread drain([fd = readEnd.get()] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  pair.session.reset();
  pair.peer.reset();
  drain.join();
}

TEST(Flood, PerFrameWarningsComeAtMostOnceASecondWithTheirCount) {
  auto log = std::make_shared<LogCapture>();
  auto pair = MakeRawPair(false, testing::TestConfig(log));
  auto& peer = *pair.peer;
  ASSERT_EQ(FloodUntilPong(peer, 1), static_cast<int>(kSyns - kBacklog));

  // Stray frames keep coming, each for a stream of its own, until one is reported with the
  // count of those before it.
  const std::string kind = "[WARN] skein: frame for missing stream: ";
  const uint64_t flood = (kSyns - kBacklog) + kStrayUpdates;  // each refused opening is one too
  constexpr uint32_t kFirstLate = 1000001;
  uint32_t late = 0;
  auto until = base::Clock::now() + 20s;
  while (log->Count("more since the last report") == 0 && base::Clock::now() < until) {
    ASSERT_TRUE(peer.Send(MsgType::WindowUpdate, 0, kFirstLate + 2 * late, 0));
    late++;
    peer.UntilPong();
  }
  std::string text = log->Text();
  // Every stray frame up to the last one reported is in the lines of its kind: the line itself
  // or its count.
  uint64_t reported = 0;
  uint64_t upToLast = flood;
  int lines = 0;
  for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
    lines++;
    reported++;
    std::string line = text.substr(at, text.find('\n', at) - at);
    auto open = line.find(" (");
    if (open != std::string::npos) reported += std::stoull(line.substr(open + 2));
    uint32_t id = std::stoul(line.substr(line.find("StreamID:") + 9));
    if (id >= kFirstLate) upToLast = flood + (id - kFirstLate) / 2 + 1;
  }
  EXPECT_EQ(reported, upToLast) << text;
  EXPECT_GE(lines, 2) << text;
  // The whole flood took a few seconds at most: a handful of lines of each kind, not one line
  // per frame.
  EXPECT_LT(log->Count("\n"), 40) << text;
  EXPECT_GE(log->Count("[WARN] skein: backlog exceeded, forcing connection reset"), 1) << text;

  ExpectServesAStream(*pair.session, peer);
}

}  // namespace
}  // namespace skein
