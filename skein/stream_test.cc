#include "skein/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "skein/session.h"
#include "skein/test_util.h"

namespace skein {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::LogCapture;
using testing::MakeRawPair;
using testing::TestConfig;

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A server session with a raw peer that has opened stream 1, accepted by the session.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = MakeRawPair(false, config_);
    session_ = pair.session;
    peer_ = std::move(pair.peer);
    ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, SYN, 1, 0));
    auto [stream, err] = session_->AcceptStream();
    ASSERT_FALSE(err) << err.Text();
    stream_ = stream;
    auto ack = peer_->Next();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->hdr.String(), "Vsn:0 Type:1 Flags:2 StreamID:1 Length:0");
  }

  // Reads exactly n bytes from the stream.
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    EXPECT_FALSE(base::ReadFull(*stream_, out.data(), n));
    return out;
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<Config> config_ = TestConfig(log_);
  std::shared_ptr<Session> session_;
  std::unique_ptr<testing::RawPeer> peer_;
  std::shared_ptr<Stream> stream_;
};

TEST_F(StreamTest, LargeWriteGoesOutWithinTheWindow) {
  const std::string data = Pattern(600000);
  base::Signal done;
  base::Result<size_t> result;
  std::thread writer([&] {
    result = stream_->Write(data.data(), data.size());
    done.Close();
  });
  auto first = peer_->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:262144");
  EXPECT_EQ(first->body, data.substr(0, 262144));
  // The window is spent: nothing more comes until the peer grants some.
  EXPECT_TRUE(peer_->UntilPong().empty());
  EXPECT_FALSE(done.IsClosed());

  ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, 0, 1, 100000));
  auto second = peer_->Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:100000");
  ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, 0, 1, 1000000));
  auto third = peer_->Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->hdr.Length(), 600000u - 362144u);
  EXPECT_EQ(first->body + second->body + third->body, data);
  EXPECT_TRUE(done.WaitFor(20s));
  writer.join();
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.value, data.size());
}

TEST_F(StreamTest, WindowIsGrantedOnceHalfOfItHasArrived) {
  struct Case {
    uint32_t sent;
    uint32_t update;  // the window update after reading one byte, or 0 for none
  };
  const Case kCases[] = {{131072, 131072}, {131071, 0}, {262144, 262144}};
  uint32_t id = 1;
  for (const auto& c : kCases) {
    if (id > 1) {
      ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, SYN, id, 0));
      auto [s, err] = session_->AcceptStream();
      ASSERT_FALSE(err);
      stream_ = s;
      peer_->Next();  // its ACK
    }
    ASSERT_TRUE(peer_->Send(MsgType::Data, 0, id, c.sent, Pattern(c.sent)));
    // Once the pong is back the whole frame has been received (and nothing granted yet), so
    // the read below sees all of it.
    ASSERT_TRUE(peer_->UntilPong().empty()) << c.sent;
    char b;
    auto [n, err] = stream_->Read(&b, 1);
    ASSERT_EQ(n, 1u);
    ASSERT_FALSE(err) << err.Text();
    // Read grants window before it returns, so the update (if any) precedes the pong.
    auto frames = peer_->UntilPong();
    if (c.update == 0) {
      EXPECT_TRUE(frames.empty()) << c.sent;
    } else {
      ASSERT_EQ(frames.size(), 1u) << c.sent;
      EXPECT_EQ(frames[0].hdr.String(),
                testing::MakeHeader(MsgType::WindowUpdate, 0, id, c.update).String());
    }
    id += 2;
  }
}

TEST_F(StreamTest, UnreadDataIsHeldToTwoWindows) {
  // A reader that takes one byte at a time must not let the peer fill memory without end.
  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 262144, Pattern(262144, 1)));
  // The pong shows the whole frame received before the read.
  ASSERT_TRUE(peer_->UntilPong().empty());
  char b;
  ASSERT_EQ(stream_->Read(&b, 1).value, 1u);
  auto frames = peer_->UntilPong();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.Length(), 262144u);

  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 262144, Pattern(262144, 2)));
  ASSERT_TRUE(peer_->UntilPong().empty());
  ASSERT_EQ(stream_->Read(&b, 1).value, 1u);
  EXPECT_TRUE(peer_->UntilPong().empty());

  // Reading the data down grants window again, and every byte arrives in order.
  std::string rest = ReadN(2 * 262144 - 2);
  EXPECT_EQ(rest, Pattern(262144, 1).substr(2) + Pattern(262144, 2));
  uint64_t granted = 0;
  for (const auto& f : peer_->UntilPong()) granted += f.hdr.Length();
  EXPECT_GE(granted, 262144u / 2);
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(StreamTest, DataBeyondTheWindowEndsTheSession) {
  std::thread sender([&] {
    peer_->Send(MsgType::Data, 0, 1, 262145, Pattern(262145));  // may fail once the session ends
  });
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1");
  sender.join();
  EXPECT_TRUE(session_->CloseSignal().WaitFor(20s));
  EXPECT_EQ(session_->ShutdownErr(), kErrRecvWindowExceeded);
  EXPECT_EQ(log_->WaitCount("[ERR] skein: receive window exceeded (stream: 1, remain: 262144, recv: "
                        "262145)\n"),
            1)
      << log_->Text();
}

TEST(StreamWindow, SendWindowPast32BitsIsAProtocolError) {
  struct Case {
    std::vector<uint32_t> updates;
    bool overflows;
  };
  // The window starts at 262144; 4294705151 more is exactly 2^32 - 1.
  const Case kCases[] = {
      {{4294705151u}, false},
      {{4294705152u}, true},
      {{4294705151u, 1}, true},
      {{2147483648u, 2147483648u}, true},
      {{0xFFFFFFFFu}, true},
  };
  for (const auto& c : kCases) {
    auto log = std::make_shared<LogCapture>();
    auto [s, peer] = MakeRawPair(false, TestConfig(log));
    ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, SYN, 1, 0));
    auto accepted = s->AcceptStream();
    ASSERT_FALSE(accepted.err);
    auto stream = accepted.value;
    ASSERT_TRUE(peer->Next());  // the ACK
    for (uint32_t u : c.updates) ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, 0, 1, u));
    ASSERT_TRUE(peer->Send(MsgType::Ping, SYN, 0, 1));
    auto f = peer->Next();
    ASSERT_TRUE(f);
    if (!c.overflows) {
      EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:2 Flags:2 StreamID:0 Length:1");
      // The whole window is there to spend: a write far past the first window is one frame.
      const std::string data = Pattern(1000000);
      std::thread writer([&] { EXPECT_FALSE(stream->Write(data.data(), data.size()).err); });
      auto d = peer->Next();
      writer.join();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:1000000");
      EXPECT_EQ(log->Text(), "");
      continue;
    }
    EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1") << c.updates.size();
    EXPECT_TRUE(s->CloseSignal().WaitFor(20s));
    EXPECT_EQ(s->ShutdownErr(), kErrSendWindowOverflow) << s->ShutdownErr().Text();
    EXPECT_EQ(log->WaitCount("[ERR] skein: send window overflow (stream: 1"), 1) << log->Text();
  }
}

TEST_F(StreamTest, SecondFinIsUnexpected) {
  ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, FIN, 1, 0));
  ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, FIN, 1, 0));
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1");
  EXPECT_TRUE(session_->CloseSignal().WaitFor(20s));
  EXPECT_EQ(session_->ShutdownErr(), kErrUnexpectedFlag);
  EXPECT_EQ(log_->WaitCount("[ERR] skein: unexpected FIN flag in state 5\n"), 1) << log_->Text();
}

TEST_F(StreamTest, DeadlinesInThePastFailAtOnce) {
  auto past = base::Clock::now() - 1s;
  stream_->SetReadDeadline(past);
  char b;
  auto [n, err] = stream_->Read(&b, 1);
  EXPECT_EQ(err, kErrTimeout);
  EXPECT_EQ(err.Text(), "i/o deadline reached");

  // Spend the window, then a write has to wait for more and may not.
  const std::string data = Pattern(262144);
  std::thread spend([&] { EXPECT_FALSE(stream_->Write(data.data(), data.size()).err); });
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.Length(), 262144u);
  spend.join();
  stream_->SetWriteDeadline(past);
  auto [w, werr] = stream_->Write("x", 1);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(werr, kErrTimeout);

  // Cleared deadlines wait again; data that is buffered is read regardless.
  stream_->SetDeadline(base::TimePoint{});
  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 1, "z"));
  auto [k, rerr] = stream_->Read(&b, 1);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(b, 'z');
}

TEST_F(StreamTest, NewDeadlineAppliesToAWaitingRead) {
  base::Signal done;
  base::Error err;
  std::thread reader([&] {
    char b;
    err = stream_->Read(&b, 1).err;
    done.Close();
  });
  stream_->SetReadDeadline(base::Clock::now() + 10ms);
  EXPECT_TRUE(done.WaitFor(20s));
  reader.join();
  EXPECT_EQ(err, kErrTimeout);
}

TEST_F(StreamTest, PeerHalfClose) {
  ASSERT_TRUE(peer_->Send(MsgType::Data, FIN, 1, 5, "hello"));
  char buf[16];
  auto [n, err] = stream_->Read(buf, sizeof buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(stream_->Read(buf, sizeof buf).err, base::kEOF);
  // This side may still write.
  ASSERT_FALSE(stream_->Write("back", 4).err);
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "back");
  // Closing now finishes the stream: it leaves the table.
  EXPECT_EQ(session_->NumStreams(), 1);
  ASSERT_FALSE(stream_->Close());
  f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:1 Flags:4 StreamID:1 Length:0");
  EXPECT_EQ(session_->NumStreams(), 0);
}

TEST_F(StreamTest, DataArrivingWithFinIsNotLost) {
  // Readers already waiting when a data frame carrying FIN arrives get the data, then the end.
  for (uint32_t id = 3; id < 3 + 2 * 50; id += 2) {
    ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, SYN, id, 0));
    auto accepted = session_->AcceptStream();
    ASSERT_FALSE(accepted.err);
    auto s = accepted.value;
    std::string got;
    base::Error end;
    std::thread reader([&] {
      char buf[16];
      for (;;) {
        auto [n, rerr] = s->Read(buf, sizeof buf);
        got.append(buf, n);
        if (rerr) {
          end = rerr;
          return;
        }
      }
    });
    ASSERT_TRUE(peer_->Send(MsgType::Data, FIN, id, 4, "last"));
    reader.join();
    EXPECT_EQ(got, "last") << id;
    EXPECT_EQ(end, base::kEOF) << id;
  }
}

// A reader that waits with a buffer of its own may be handed data straight into it; however
// frames and reads line up, every byte comes once and in order, and no read returns more than
// its buffer holds.
TEST_F(StreamTest, WaitingReadersGetEveryByteInOrder) {
  struct Case {
    std::vector<size_t> frames;  // body sizes, in order
    size_t pieces;               // each body is sent in this many writes, with pauses
    size_t readSize;
  };
  const Case cases[] = {
      {{200000}, 1, 65536},         // a frame larger than the reader's buffer
      {{200000}, 3, 5000},          // arriving in pieces, into small buffers
      {{3000, 3000, 3000}, 1, 100000},  // small frames, a large buffer
      {{70000}, 2, 1},              // a byte at a time
      {{5000, 9000}, 2, 4096},      // a buffer of one read's size
  };
  uint32_t id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frames) + " read " + std::to_string(c.readSize));
    ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, SYN, id, 0));
    auto accepted = session_->AcceptStream();
    ASSERT_FALSE(accepted.err);
    auto s = accepted.value;
    size_t total = 0;
    for (size_t f : c.frames) total += f;
    const std::string want = Pattern(total, id);

    std::string got;
    bool oversized = false;
    std::thread reader([&] {
      std::vector<char> buf(c.readSize);
      while (got.size() < total) {
        auto [n, err] = s->Read(buf.data(), buf.size());
        if (n > buf.size()) oversized = true;
        got.append(buf.data(), std::min(n, buf.size()));
        if (err) return;
      }
    });
    size_t at = 0;
    for (size_t f : c.frames) {
      header h = testing::MakeHeader(MsgType::Data, 0, id, static_cast<uint32_t>(f));
      ASSERT_TRUE(peer_->SendBytes({reinterpret_cast<const char*>(h.data()), kHeaderSize}));
      size_t step = (f + c.pieces - 1) / c.pieces;
      for (size_t off = 0; off < f; off += step) {
        std::string_view piece = std::string_view(want).substr(at + off, std::min(step, f - off));
        ASSERT_TRUE(peer_->SendBytes(piece));
        std::this_thread::sleep_for(2ms);
      }
      at += f;
    }
    reader.join();
    EXPECT_FALSE(oversized);
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == want) << "the bytes came out of order";
    id += 2;
  }
  EXPECT_EQ(log_->Text(), "");
}

// A read whose deadline passes while the peer has stopped part way into a frame returns by
// the deadline, with the bytes that came (or none); the rest of the frame goes to later reads,
// never into the buffer of the read that has returned.
TEST_F(StreamTest, ReadPastItsDeadlineKeepsWhatCameAndNothingLater) {
  const std::string body = Pattern(100000, 7);
  header h = testing::MakeHeader(MsgType::Data, 0, 1, static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(peer_->SendBytes({reinterpret_cast<const char*>(h.data()), kHeaderSize}));
  ASSERT_TRUE(peer_->SendBytes(std::string_view(body).substr(0, 30000)));

  std::vector<char> first(65536, 'Z');
  stream_->SetReadDeadline(base::Clock::now() + 200ms);
  auto read = std::async(std::launch::async,
                         [&] { return stream_->Read(first.data(), first.size()); });
  if (read.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the read outlived its deadline while the peer was stopped";
    ASSERT_TRUE(peer_->SendBytes(std::string_view(body).substr(30000)));
    read.wait();
    return;
  }
  auto [n, err] = read.get();
  if (n == 0) {
    EXPECT_EQ(err, kErrTimeout);
  } else {
    EXPECT_FALSE(err) << err.Text();
  }
  ASSERT_LE(n, 30000u);
  stream_->SetReadDeadline(base::TimePoint{});

  ASSERT_TRUE(peer_->SendBytes(std::string_view(body).substr(30000)));
  std::string got(first.data(), n);
  got += ReadN(body.size() - n);
  EXPECT_TRUE(got == body) << "the bytes came out of order";
  EXPECT_EQ(std::count(first.begin() + static_cast<ptrdiff_t>(n), first.end(), 'Z'),
            static_cast<ptrdiff_t>(first.size() - n))
      << "bytes went into the buffer of a read that had returned";
}

TEST_F(StreamTest, LocalHalfClose) {
  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 3, "abc"));
  ASSERT_TRUE(peer_->UntilPong().empty());  // the data is buffered now
  ASSERT_FALSE(stream_->Close());
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:1 Flags:4 StreamID:1 Length:0");
  ASSERT_FALSE(stream_->Close());  // the second Close sends nothing
  EXPECT_TRUE(peer_->UntilPong().empty());

  EXPECT_EQ(stream_->Write("x", 1).err, kErrStreamClosed);
  char buf[8];
  auto [n, err] = stream_->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "abc");
  // End of file at once, without waiting for the peer's FIN.
  EXPECT_EQ(stream_->Read(buf, sizeof buf).err, base::kEOF);

  ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, FIN, 1, 0));
  peer_->UntilPong();
  EXPECT_EQ(session_->NumStreams(), 0);
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(StreamTest, ResetWithBufferedData) {
  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 3, "abc"));
  ASSERT_TRUE(peer_->Send(MsgType::WindowUpdate, RST, 1, 0));
  peer_->UntilPong();
  char buf[8];
  auto [n, err] = stream_->Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, kErrConnectionReset);
  EXPECT_EQ(stream_->Write("x", 1).err, kErrConnectionReset);
  EXPECT_EQ(session_->NumStreams(), 0);
  EXPECT_FALSE(stream_->Close());
  EXPECT_TRUE(peer_->UntilPong().empty());  // closing a reset stream sends nothing
}

TEST_F(StreamTest, ShrunkBufferIsMadeAgainForNewData) {
  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 4, "one."));
  EXPECT_EQ(ReadN(4), "one.");
  stream_->Shrink();
  ASSERT_TRUE(peer_->Send(MsgType::Data, 0, 1, 9, "two.three"));
  ASSERT_TRUE(peer_->UntilPong().empty());
  stream_->Shrink();  // not empty: kept
  EXPECT_EQ(ReadN(9), "two.three");
}

TEST(StreamWrites, ConcurrentWritesAreNeverInterleaved) {
  auto log = std::make_shared<LogCapture>();
  auto pair = testing::MakeSessionPair(TestConfig(log));
  auto opened = pair.client->OpenStream();
  ASSERT_FALSE(opened.err);
  auto out = opened.value;
  auto accepted = pair.server->AcceptStream();
  ASSERT_FALSE(accepted.err);
  auto in = accepted.value;

  // Each Write is larger than the window, so it goes out as several frames.
  constexpr int kWriters = 6;
  constexpr size_t kEach = 300000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.emplace_back([&, i] {
      std::string data(kEach, static_cast<char>('A' + i));
      EXPECT_EQ(out->Write(data.data(), data.size()).value, kEach);
    });
  }
  std::string got(kWriters * kEach, '\0');
  ASSERT_FALSE(base::ReadFull(*in, got.data(), got.size()));
  for (auto& t : writers) t.join();
  std::string seen;
  for (size_t at = 0; at < got.size(); at += kEach) {
    EXPECT_EQ(got.substr(at, kEach), std::string(kEach, got[at])) << "write split at " << at;
    seen += got[at];
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "ABCDEF");
}

// Many streams in both directions over loopback TCP: each side echoes what the other writes.
TEST(StreamEcho, ManyStreamsOverLoopbackTcp) {
  auto log = std::make_shared<LogCapture>();
  auto config = TestConfig(log);
  auto listener = base::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(listener.err);
  auto dialed = base::DialTcp("127.0.0.1", listener.value->Port(), 10s);
  ASSERT_FALSE(dialed.err);
  auto accepted = listener.value->Accept();
  ASSERT_FALSE(accepted.err);
  auto c = Client(dialed.value, config);
  auto sv = Server(accepted.value, config);
  ASSERT_FALSE(c.err);
  ASSERT_FALSE(sv.err);
  auto client = c.value;
  auto server = sv.value;

  constexpr int kStreams = 16;
  constexpr size_t kBytes = 700000;  // more than two windows
  std::vector<std::thread> echoers;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; i++) {
      auto next = server->AcceptStream();
      ASSERT_FALSE(next.err) << next.err.Text();
      echoers.emplace_back([s = next.value] {
        std::vector<char> buf(10000);
        for (;;) {
          auto [n, err] = s->Read(buf.data(), buf.size());
          if (n > 0) {
            ASSERT_FALSE(s->Write(buf.data(), n).err);
          }
          if (err) {
            EXPECT_EQ(err, base::kEOF);
            break;
          }
        }
        s->Close();
      });
    }
  });
  std::vector<std::thread> users;
  for (int i = 0; i < kStreams; i++) {
    users.emplace_back([&, i] {
      auto opened = client->OpenStream();
      ASSERT_FALSE(opened.err) << opened.err.Text();
      auto s = opened.value;
      const std::string data = Pattern(kBytes, i + 7);
      std::thread w([&] { EXPECT_EQ(s->Write(data.data(), data.size()).value, data.size()); });
      std::string got(kBytes, '\0');
      auto rerr = base::ReadFull(*s, got.data(), got.size());
      EXPECT_FALSE(rerr) << rerr.Text();
      w.join();
      s->Close();
      EXPECT_TRUE(got == data) << "stream " << s->StreamID();
    });
  }
  for (auto& t : users) t.join();
  acceptor.join();
  for (auto& t : echoers) t.join();
  // Each echoer closed after the client's FIN, which finished its stream on the server.
  EXPECT_EQ(server->NumStreams(), 0);
  client->Close();
  server->Close();
  EXPECT_EQ(log->Text(), "");
}

}  // namespace
}  // namespace skein
