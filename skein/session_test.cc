/*
 * Drives one side of a session from a raw peer that sends hand-made frames and reads the answers
 * one by one, then compares whole headers, error values and log text. The usual path is
 * MakeRawPair(), some peer->Send() calls, then peer->UntilPong(), whose returned frames are those
 * the session sent up to that point; it serves as a barrier, after which stream counts and open or
 * closed state can be checked. Log lines may come later still, so they are awaited with
 * WaitCount(). Tests set config_ before making the pair that is to use it.
 */
#include "skein/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "skein/stream.h"
#include "skein/test_util.h"

namespace skein {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::LogCapture;
using testing::MakeRawPair;
using testing::TestConfig;

// Waits for the session to end and returns the error that ended it.
base::Error EndOf(Session& s) {
  // The bound turns a session that never ends into a failed test instead of a hung run. It is an
  // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(s.CloseSignal().WaitFor(20s)) << "session did not end";
  return s.ShutdownErr();
}

class SessionTest : public ::testing::Test {
 protected:
  // Must stay declared before config_, whose initializer reads it: members are initialized in
  // declaration order. gtest builds a new fixture for each test, so changes to config_ do not
  // reach the next one.
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<Config> config_ = TestConfig(log_);
};

TEST_F(SessionTest, OpenedStreamIDsFollowTheSide) {
  struct Case {
    bool client;
    uint32_t ids[3];
  };
  // The flag picks which side the session under test plays: a client numbers its streams 1, 3, 5
  // and a server 2, 4, 6, so the two ends cannot pick the same id.
  for (const Case& c : {Case{true, {1, 3, 5}}, Case{false, {2, 4, 6}}}) {
    auto [s, peer] = MakeRawPair(c.client, config_);
    for (uint32_t want : c.ids) {
      auto [stream, err] = s->OpenStream();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(stream->StreamID(), want);
      auto f = peer->Next();
      ASSERT_TRUE(f);
      // An open is announced by a SYN on a window update with length 0: the length is the window
      // granted, and nothing is added to the initial window here.
      EXPECT_EQ(f->hdr.String(), testing::MakeHeader(MsgType::WindowUpdate, SYN, want, 0).String());
    }
    // The handle from each turn of the loop is gone by now, yet the count is 3: letting go of a
    // handle does not take the stream out of the session's table.
    EXPECT_EQ(s->NumStreams(), 3);
  }
}

TEST_F(SessionTest, BadHeadersEndTheSession) {
  struct Case {
    std::string bytes;
    base::Error want;
    const char* logged;  // empty: nothing is logged
  };
  // The explicit length 12 is needed because the headers hold zero bytes, at the first of which a
  // plain C string would end.
  const Case kCases[] = {
      {std::string("\x01\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 12), kErrInvalidVersion,
       "[ERR] skein: Invalid protocol version: 1\n"},
      {std::string("\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), kErrInvalidMsgType,
       ""},
  };
  for (const auto& c : kCases) {
    // A log of its own for each case, so the case that expects silence does not see the line
    // logged by the one before.
    auto log = std::make_shared<LogCapture>();
    auto [s, peer] = MakeRawPair(false, TestConfig(log));
    ASSERT_TRUE(peer->SendBytes(c.bytes));
    // No stream is ever opened here, so this call waits until the bad header ends the session and
    // then returns the error that ended it.
    auto [stream, err] = s->AcceptStream();
    EXPECT_EQ(err, c.want) << err.Text();
    EXPECT_EQ(EndOf(*s), c.want);
    EXPECT_TRUE(peer->WaitEnd());
    if (*c.logged != 0) log->WaitFor(c.logged);
    std::string text = log->Text();
    if (*c.logged == 0) {
      EXPECT_EQ(text, "");
    } else {
      // One line: the date and time, then the message.
      ASSERT_EQ(text.size(), 20 + std::string(c.logged).size()) << text;
      // The prefix is 20 characters: 10 for the date, a space, 8 for the time and a space. Index 4
      // is thus the slash after the year and index 19 the last space.
      EXPECT_EQ(text.substr(20), c.logged);
      EXPECT_EQ(text[4], '/');
      EXPECT_EQ(text[19], ' ');
    }
  }
}

TEST_F(SessionTest, AnswersPingRequests) {
  auto [s, peer] = MakeRawPair(false, config_);
  ASSERT_TRUE(peer->Send(MsgType::Ping, SYN, 0, 7));
  auto f = peer->Next();
  ASSERT_TRUE(f);
  // Type 2 is a ping and flag 2 an ACK (SYN is 1, RST is 8). Length carries the ping's id, not a
  // body size, and the reply must repeat it, here 7.
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:2 Flags:2 StreamID:0 Length:7");
  // A reply nobody waits for is ignored.
  ASSERT_TRUE(peer->Send(MsgType::Ping, ACK, 0, 99));
  EXPECT_TRUE(peer->UntilPong().empty());
  EXPECT_FALSE(s->IsClosed());
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(SessionTest, AnswersEveryPingOfABurst) {
  for (uint32_t n : {100u, 5000u}) {
    auto log = std::make_shared<LogCapture>();
    // Kept as a named pair rather than a structured binding, because lambdas cannot capture
    // structured bindings before C++20 and the reader thread below uses the peer.
    auto pair = MakeRawPair(false, TestConfig(log));
    auto s = pair.session;
    auto& peer = pair.peer;
    std::string burst = testing::Headers(
        n, [](uint32_t id) { return testing::MakeHeader(MsgType::Ping, SYN, 0, id); });
    std::vector<uint32_t> replies;
    // Reads while the burst is still being sent, so the replies are drained and cannot pile up in
    // the connection and hold up the sender.
    std::thread reader([&] {
      while (replies.size() < n) {
        // Five seconds without a frame end the thread, so a lost reply shows up as a wrong count
        // below and not as a hang.
        auto f = peer->Next(5s);
        if (!f) return;
        if (f->hdr.MsgType() == static_cast<uint8_t>(MsgType::Ping) && f->hdr.Flags() == ACK) {
          replies.push_back(f->hdr.Length());
        }
      }
    });
    ASSERT_TRUE(peer->SendBytes(burst));
    reader.join();
    std::sort(replies.begin(), replies.end());
    // Order is left open, but the ids must be distinct: the reader stops after n replies, so one
    // id answered twice would leave at most n - 1 here and fail the check.
    replies.erase(std::unique(replies.begin(), replies.end()), replies.end());
    EXPECT_EQ(replies.size(), n) << "distinct replies to " << n << " pings";
    EXPECT_FALSE(s->IsClosed());
    EXPECT_EQ(log->Text(), "") << n;
  }
}

TEST_F(SessionTest, FramesForMissingStreamsAreSkippedWithAWarning) {
  auto [s, peer] = MakeRawPair(false, config_);
  // Data of 100 bytes for stream 5, then a frame that must be read as a frame.
  ASSERT_TRUE(peer->Send(MsgType::Data, 0, 5, 100, std::string(100, '\x02')));
  // Reached only if the 100 body bytes before it were consumed. Left in the connection, they would
  // be taken for a header whose version byte is 2, and that ends a session.
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, 0, 9, 0));
  EXPECT_TRUE(peer->UntilPong().empty());
  EXPECT_FALSE(s->IsClosed());
  EXPECT_EQ(log_->WaitCount("[WARN] skein: Discarding data for stream: 5\n"), 1) << log_->Text();
  EXPECT_EQ(log_->WaitCount("[WARN] skein: frame for missing stream: Vsn:0 Type:1 Flags:0 "
                            "StreamID:9 Length:0\n"),
            1)
      << log_->Text();
  // Both expected lines have been awaited by now, so two line ends in total mean that nothing else
  // was logged.
  EXPECT_EQ(log_->Count("\n"), 2) << log_->Text();
}

TEST_F(SessionTest, RefusesStreamsPastTheBacklog) {
  auto [s, peer] = MakeRawPair(false, config_);
  // Ids are 2 * i + 1 for i from 0 to 256. The first 256 opens, ids 1 to 511, fill the backlog,
  // and the last, id 513, is the one refused with an RST.
  std::string opens = testing::Headers(257, [](uint32_t i) {
    return testing::MakeHeader(MsgType::WindowUpdate, SYN, 2 * i + 1, 0);
  });
  ASSERT_TRUE(peer->SendBytes(opens));
  auto frames = peer->UntilPong();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:1 Flags:8 StreamID:513 Length:0");
  EXPECT_EQ(log_->WaitCount("[WARN] skein: backlog exceeded, forcing connection reset\n"), 1);
  // The refused stream never enters the table, so its own SYN frame is then also reported as one
  // for a missing stream: one refusal gives two warnings.
  EXPECT_EQ(log_->WaitCount("[WARN] skein: frame for missing stream: Vsn:0 Type:1 Flags:1 "
                        "StreamID:513 Length:0\n"),
            1);
  EXPECT_EQ(s->NumStreams(), 256);
  // The first 256 wait in order.
  for (uint32_t i = 0; i < 256; i++) {
    auto [stream, err] = s->AcceptStream();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(stream->StreamID(), 2 * i + 1);
  }
  // The ACKs come only now. The earlier barrier returned nothing but the reset, so a stream
  // waiting in the backlog is not acknowledged until it is accepted.
  auto acks = peer->UntilPong();
  ASSERT_EQ(acks.size(), 256u);
  EXPECT_EQ(acks[255].hdr.String(), "Vsn:0 Type:1 Flags:2 StreamID:511 Length:0");
}

TEST_F(SessionTest, RefusesStreamsPastTheOpenLimit) {
  // A backlog large enough that only the limit on open streams can refuse.
  config_->AcceptBacklog = 4096;
  auto pair = MakeRawPair(false, config_);
  auto s = pair.session;
  auto& peer = pair.peer;
  constexpr uint32_t kLimit = 1024;
  // One open more than the limit: i runs to 1024, so the refused id is 2 * 1024 + 1 = 2049.
  // Nothing has been accepted yet, so streams still in the backlog count as open.
  std::string opens = testing::Headers(kLimit + 1, [](uint32_t i) {
    return testing::MakeHeader(MsgType::WindowUpdate, SYN, 2 * i + 1, 0);
  });
  ASSERT_TRUE(peer->SendBytes(opens));
  auto frames = peer->UntilPong();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:1 Flags:8 StreamID:2049 Length:0");
  EXPECT_EQ(s->NumStreams(), static_cast<int>(kLimit));
  EXPECT_EQ(log_->WaitCount("[WARN] skein: too many open streams, forcing connection reset"), 1)
      << log_->Text();

  // Once one of them is gone, a new one is taken again.
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, RST, 1, 0));
  // The next id after 2049. The reset of stream 1 brought the table down to 1023, so this open
  // fits and the count is 1024 again.
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 2051, 0));
  EXPECT_TRUE(peer->UntilPong().empty());
  EXPECT_EQ(s->NumStreams(), static_cast<int>(kLimit));
  std::vector<uint32_t> accepted;
  std::thread acceptor([&] {
    // Takes 1025 streams although the table holds 1024: the reset stream 1 has left the table but
    // still comes out of the backlog first.
    for (uint32_t i = 0; i <= kLimit; i++) {
      auto [stream, err] = s->AcceptStream();
      if (err) return;
      accepted.push_back(stream->StreamID());
    }
  });
  // Every accepted stream but the reset one answers with an ACK.
  for (uint32_t i = 0; i < kLimit; i++) {
    auto f = peer->Next();
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->hdr.Flags(), ACK) << f->hdr.String();
  }
  // The join must come before accepted is read, since the vector has no lock and the acceptor
  // thread fills it.
  acceptor.join();
  ASSERT_EQ(accepted.size(), kLimit + 1);
  EXPECT_EQ(accepted.front(), 1u);
  EXPECT_EQ(accepted.back(), 2051u);
}

TEST_F(SessionTest, DuplicateOpenIsAProtocolError) {
  auto [s, peer] = MakeRawPair(false, config_);
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 1, 0));
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 1, 0));
  auto f = peer->Next();
  ASSERT_TRUE(f);
  // Type 3 is a go-away and its length is the code, 1 for a protocol error. It is the first frame
  // the peer sees, because stream 1 was never accepted and so never acknowledged.
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1");
  EXPECT_EQ(EndOf(*s), kErrDuplicateStream);
  EXPECT_EQ(s->ShutdownErr().Text(), "duplicate stream initiated");
  EXPECT_EQ(log_->WaitCount("[ERR] skein: duplicate stream declared\n"), 1);
}

TEST_F(SessionTest, ReceivedGoAwayCodes) {
  struct Case {
    uint32_t code;
    const char* ends;  // empty: the session goes on
    const char* logged;
  };
  // Code 0 only stops new streams, 1 and 2 have errors of their own, and the unknown codes are
  // tried at both ends, 3 and the largest 32-bit value.
  const Case kCases[] = {
      {0, "", ""},
      {1, "skein protocol error", "[ERR] skein: received protocol error go away\n"},
      {2, "remote skein internal error", "[ERR] skein: received internal error go away\n"},
      {3, "unexpected go away received", "[ERR] skein: received unexpected go away\n"},
      {0xFFFFFFFF, "unexpected go away received", "[ERR] skein: received unexpected go away\n"},
  };
  for (const auto& c : kCases) {
    auto log = std::make_shared<LogCapture>();
    auto [s, peer] = MakeRawPair(true, TestConfig(log));
    ASSERT_TRUE(peer->Send(MsgType::GoAway, 0, 0, c.code));
    if (*c.ends == 0) {
      // The barrier makes sure the go-away has been processed; without it OpenStream() could run
      // first and succeed.
      EXPECT_TRUE(peer->UntilPong().empty());
      EXPECT_FALSE(s->IsClosed());
      auto [stream, err] = s->OpenStream();
      EXPECT_EQ(err, kErrRemoteGoAway) << c.code;
      EXPECT_EQ(err.Text(), "remote end is not accepting connections");
      EXPECT_EQ(log->Text(), "");
      continue;
    }
    EXPECT_EQ(EndOf(*s).Text(), c.ends) << c.code;
    EXPECT_EQ(log->WaitCount(c.logged), 1) << c.code << log->Text();
    // After the end the two calls differ: opening reports the plain shutdown error, while
    // accepting reports the reason the session ended.
    auto [stream, err] = s->OpenStream();
    EXPECT_EQ(err, kErrSessionShutdown);
    auto [accepted, aerr] = s->AcceptStream();
    EXPECT_EQ(aerr.Text(), c.ends);
  }
}

TEST_F(SessionTest, LocalGoAwayRefusesNewStreamsOnly) {
  auto [s, peer] = MakeRawPair(false, config_);
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 1, 0));
  auto [before, berr] = s->AcceptStream();
  ASSERT_FALSE(berr);
  ASSERT_FALSE(s->GoAway());
  auto f = peer->Next();  // the ACK of stream 1
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:1 Flags:2 StreamID:1 Length:0");
  f = peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:0");

  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 3, 0));
  auto frames = peer->UntilPong();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:1 Flags:8 StreamID:3 Length:0");
  // The refused stream 3 left no entry behind; only stream 1 is counted.
  EXPECT_EQ(s->NumStreams(), 1);

  // The open stream still carries data both ways, and this side may still open streams.
  ASSERT_TRUE(peer->Send(MsgType::Data, 0, 1, 2, "hi"));
  char buf[8];
  auto [n, rerr] = before->Read(buf, sizeof buf);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(buf, n), "hi");
  auto [opened, oerr] = s->OpenStream();
  ASSERT_FALSE(oerr);
  EXPECT_EQ(opened->StreamID(), 2u);
}

TEST_F(SessionTest, KeepAliveEndsTheSessionWhenPingsGoUnanswered) {
  config_->EnableKeepAlive = true;
  config_->KeepAliveInterval = 10ms;
  // This timeout also bounds the wait for a ping's answer. The first ping goes out after about
  // 10ms, is never answered, and fails about a second later.
  config_->ConnectionWriteTimeout = 1s;
  auto [s, peer] = MakeRawPair(true, config_);
  auto f = peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:2 Flags:1 StreamID:0 Length:0");
  EXPECT_EQ(EndOf(*s), kErrKeepAliveTimeout);
  EXPECT_EQ(s->ShutdownErr().Text(), "keepalive timeout");
  EXPECT_EQ(log_->WaitCount("[ERR] skein: keepalive failed: i/o deadline reached\n"), 1)
      << log_->Text();
}

TEST_F(SessionTest, KeepAlivePingsRepeatWhileAnswered) {
  config_->EnableKeepAlive = true;
  config_->KeepAliveInterval = 1ms;
  // The long timeout keeps a slow machine from failing the test, while the 1ms interval keeps it
  // short. Ids must run from 0 to 4 without a gap.
  config_->ConnectionWriteTimeout = 10s;
  auto [s, peer] = MakeRawPair(true, config_);
  for (uint32_t id = 0; id < 5; id++) {
    auto f = peer->Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->hdr.String(), testing::MakeHeader(MsgType::Ping, SYN, 0, id).String());
    ASSERT_TRUE(peer->Send(MsgType::Ping, ACK, 0, id));
  }
  EXPECT_FALSE(s->IsClosed());
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(SessionTest, PingMeasuresARoundTripAndTimesOut) {
  auto pair = testing::MakeSessionPair(config_);
  auto [rtt, err] = pair.client->Ping();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(rtt.count(), 0);

  config_->ConnectionWriteTimeout = 1s;
  // The raw peer sends no answer unless told to, so this ping can only time out.
  auto [s, peer] = MakeRawPair(true, config_);
  auto [none, terr] = s->Ping();
  EXPECT_EQ(terr, kErrTimeout);
  EXPECT_FALSE(s->IsClosed());  // a failed ping alone does not end the session

  s->Close();
  auto [after, serr] = s->Ping();
  EXPECT_EQ(serr, kErrSessionShutdown);
}

TEST_F(SessionTest, OpenWaitsForASynCredit) {
  // Two opens may await their ACK at once. Streams 1 and 3 use both credits, so the third open
  // blocks until the ACK for stream 1 gives one back, and then gets id 5.
  config_->AcceptBacklog = 2;
  auto pair = MakeRawPair(true, config_);
  auto s = pair.session;
  auto& peer = pair.peer;
  auto [a, aerr] = s->OpenStream();
  auto [b, berr] = s->OpenStream();
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr);
  base::Signal opened;
  std::shared_ptr<Stream> third;
  std::thread t([&] {
    auto [c, cerr] = s->OpenStream();
    EXPECT_FALSE(cerr) << cerr.Text();
    third = c;
    opened.Close();
  });
  auto frames = peer->UntilPong();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(opened.IsClosed());
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, ACK, 1, 0));
  EXPECT_TRUE(opened.WaitFor(20s));
  t.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->StreamID(), 5u);
  EXPECT_EQ(log_->Text(), "");

  // An ACK for a stream that is not awaiting one is logged.
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, ACK, 1, 0));
  // Stream::processFlags() reports an ACK to the session whatever state the stream is in, so the
  // second ACK for stream 1 finds no pending SYN. It is logged and the session goes on.
  peer->UntilPong();
  EXPECT_EQ(log_->WaitCount("[ERR] skein: established stream without inflight SYN (no tracking "
                        "entry)\n"),
            1)
      << log_->Text();
}

TEST_F(SessionTest, PeerOpeningAnIdOfThisSideDoesNotDisplaceLocalStreams) {
  auto pair = MakeRawPair(true, config_);
  auto s = pair.session;
  auto& peer = pair.peer;
  // The peer (wrongly) opens stream 1, an id of the client's numbering.
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 1, 0));
  // The peer's SYN must be in the table before the local open, which then has to pass over the
  // taken id 1 and use 3.
  EXPECT_TRUE(peer->UntilPong().empty());
  auto opened = s->OpenStream();
  ASSERT_FALSE(opened.err);
  auto local = opened.value;
  EXPECT_EQ(local->StreamID(), 3u);
  EXPECT_EQ(s->NumStreams(), 2);
  // Resetting the peer's stream leaves the local one in the table, so closing the session
  // still reaches a reader waiting on it.
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, RST, 1, 0));
  auto frames = peer->UntilPong();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:1 Flags:1 StreamID:3 Length:0");
  EXPECT_EQ(s->NumStreams(), 1);
  base::Error readErr;
  std::thread reader([&] {
    char b;
    // It does not matter whether Close() comes before or during this read: Read() checks the state
    // before it waits, and closing both marks the stream closed and wakes its readers. With
    // nothing buffered that gives the end of the stream.
    readErr = local->Read(&b, 1).err;
  });
  s->Close();
  reader.join();
  EXPECT_EQ(readErr, base::kEOF);
}

TEST_F(SessionTest, CloseWakesEveryWaiter) {
  // The single credit is used up by the stream opened below, so the opener thread has to wait for
  // an ACK that never comes.
  config_->AcceptBacklog = 1;
  auto pair = MakeRawPair(true, config_);
  auto s = pair.session;
  auto& peer = pair.peer;
  auto opened = s->OpenStream();
  ASSERT_FALSE(opened.err);
  auto stream = opened.value;
  base::Error acceptErr, openErr, readErr;
  std::thread accepter([&] { acceptErr = s->AcceptStream().err; });
  std::thread opener([&] { openErr = s->OpenStream().err; });  // no credit left
  std::thread reader([&] {
    char b;
    readErr = stream->Read(&b, 1).err;
  });
  peer->UntilPong();
  s->Close();
  accepter.join();
  opener.join();
  reader.join();
  EXPECT_EQ(acceptErr, kErrSessionShutdown);
  EXPECT_EQ(openErr, kErrSessionShutdown);
  EXPECT_EQ(readErr, base::kEOF);
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(s->NumStreams(), 1);  // force-closed streams stay in the table
  auto [w, werr] = stream->Write("x", 1);
  // Stream::write() looks at the stream's state before anything else, so a force-closed stream
  // refuses the bytes without touching the session.
  EXPECT_EQ(werr, kErrStreamClosed);
  EXPECT_TRUE(peer->WaitEnd());
  EXPECT_FALSE(s->Close());  // a second Close does nothing
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(SessionTest, PeerDisconnectEndsTheSessionQuietly) {
  auto [s, peer] = MakeRawPair(false, config_);
  ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 1, 0));
  auto [stream, err] = s->AcceptStream();
  ASSERT_FALSE(err);
  ASSERT_TRUE(peer->Next());  // the ACK: a socket closed with unread data is reset, not ended
  peer->conn().Close();
  // The connection's end of stream becomes the session's own end error and reaches a caller
  // waiting for a stream unchanged.
  auto [none, aerr] = s->AcceptStream();
  EXPECT_EQ(aerr, base::kEOF) << aerr.Text();
  char b;
  EXPECT_EQ(stream->Read(&b, 1).err, base::kEOF);
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(SessionTest, AddressesComeFromTheConnection) {
  // A connection that names neither end.
  struct Anonymous : base::Conn {
    // Forwards only reading, writing and closing. The address calls are not passed on, so the
    // session falls back to its fixed names even though the wrapped connection is a real one.
    explicit Anonymous(std::shared_ptr<base::Conn> c) : c(std::move(c)) {}
    base::Result<size_t> Read(void* b, size_t n) override { return c->Read(b, n); }
    base::Result<size_t> Write(const void* d, size_t n) override { return c->Write(d, n); }
    base::Error Close() override { return c->Close(); }
    std::shared_ptr<base::Conn> c;
  };
  auto pair = base::SocketPair();
  ASSERT_FALSE(pair.err);
  auto [s, err] = Client(std::make_shared<Anonymous>(pair.a), config_);
  ASSERT_FALSE(err);
  auto [stream, oerr] = s->OpenStream();
  ASSERT_FALSE(oerr);
  EXPECT_EQ(stream->LocalAddr(), "skein:local");
  EXPECT_EQ(stream->RemoteAddr(), "skein:remote");
  EXPECT_EQ(s->Addr(), "skein:local");
  EXPECT_EQ(skeinAddr{"local"}.Network(), "skein");

  auto listener = base::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(listener.err);
  // Dialing before Accept() on one thread works because the system completes the connection in the
  // listener's queue. Port 0 above let the system choose a free port, read back here.
  auto dialed = base::DialTcp("127.0.0.1", listener.value->Port(), 10s);
  ASSERT_FALSE(dialed.err);
  auto accepted = listener.value->Accept();
  ASSERT_FALSE(accepted.err);
  auto [tcp, terr] = Server(accepted.value, config_);
  ASSERT_FALSE(terr);
  EXPECT_EQ(tcp->LocalAddr(), listener.value->Addr());
  // The ends mirror each other: what the server session calls remote is the dialing socket's local
  // address.
  EXPECT_EQ(tcp->RemoteAddr(), dialed.value->LocalAddr());
}

}  // namespace
}  // namespace skein
