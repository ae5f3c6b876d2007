// The send path: queued frames own their bytes and outcome, frames that time out before they
// are started are never written, and a caller's bytes are never read after Write returns.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "skein/test_util.h"

namespace skein {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RawPeer;
using testing::TestConfig;

// A connection whose writes can be held at a gate, to stall the session's send thread inside
// a write at a chosen moment.
class GatedConn : public base::Conn {
 public:
  explicit GatedConn(std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {}

  base::Result<size_t> Read(void* buf, size_t n) override { return conn_->Read(buf, n); }
  base::Result<size_t> Write(const void* data, size_t n) override {
    active_++;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n--; }
    } leave{active_};
    {
      std::unique_lock<std::mutex> lock(mu_);
      blocked_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || closed_; });
      blocked_--;
      if (closed_) return {0, base::kErrClosed};
      if (failAfter_) {
        // Lets the bytes before the failure point through, then fails for good.
        size_t k = std::min(n, *failAfter_);
        *failAfter_ -= k;
        if (k > 0 && conn_->Write(data, k).err) return {0, base::kErrClosed};
        if (k < n) return {k, kErrBroken};
        return {k, base::Error()};
      }
    }
    return conn_->Write(data, n);
  }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return conn_->Close();
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // Writes fail with kErrBroken once n more bytes have passed.
  void FailAfter(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    failAfter_ = n;
  }
  inline static const base::Error kErrBroken = base::Error::New("write: broken pipe");

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Writes in progress, stalled or not.
  int Active() const { return active_.load(); }
  // Waits until a write is stalled at the gate.
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return blocked_ > 0; });
  }

 private:
  std::shared_ptr<base::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closed_ = false;
  std::optional<size_t> failAfter_;
  int blocked_ = 0;
  std::atomic<int> active_{0};
};

// Waits until each thread (once its id is known) is asleep, as a thread blocked in a call is.
void WaitAsleep(const std::vector<std::atomic<pid_t>>& tids) {
  for (const auto& tid : tids) {
    for (int tries = 0; tries < 20000; tries++) {
      pid_t t = tid.load();
      if (t != 0) {
        std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
}

class SendTest : public ::testing::Test {
 protected:
  // Long enough that a write that is not held back always makes it, even on a loaded
  // machine under a sanitizer; every wait for a time-out here is that long.
  void SetUp() override { Connect(1s); }

  // A new session over a gated connection, with the given write timeout.
  void Connect(base::Duration writeTimeout) {
    if (session_) session_->Close();
    config_->ConnectionWriteTimeout = writeTimeout;
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err);
    gate_ = std::make_shared<GatedConn>(pair.a);
    peer_ = std::make_unique<RawPeer>(pair.b);
    auto [s, err] = Client(gate_, config_);
    ASSERT_FALSE(err);
    session_ = s;
  }

  std::shared_ptr<Stream> Open() {
    auto [stream, err] = session_->OpenStream();
    EXPECT_FALSE(err) << err.Text();
    auto syn = peer_->Next();
    EXPECT_TRUE(syn && syn->hdr.Flags() == SYN);
    return stream;
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<Config> config_ = TestConfig(log_);
  std::shared_ptr<GatedConn> gate_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<Session> session_;
};

TEST_F(SendTest, WriteReturnsOnlyAfterItsFrameIsWritten) {
  auto stream = Open();
  gate_->Hold();
  constexpr size_t kLen = 1000;
  int writesAtReturn = -1;
  base::Result<size_t> result;
  base::Signal done;
  std::thread writer([&] {
    auto* buf = new char[kLen];
    std::memset(buf, 'a', kLen);
    result = stream->Write(buf, kLen);
    writesAtReturn = gate_->Active();
    // The memory is the caller's again: reuse it, then give it back.
    std::memset(buf, 'X', kLen);
    delete[] buf;
    done.Close();
  });
  ASSERT_TRUE(gate_->WaitBlocked());
  // The frame stays stuck past the write timeout: the session ends, and Write returns only
  // once the send thread has let go of the caller's bytes.
  EXPECT_TRUE(done.WaitFor(20s));
  gate_->Release();
  writer.join();
  EXPECT_EQ(writesAtReturn, 0) << "Write returned while its frame was being written";
  EXPECT_EQ(result.err, kErrConnectionWriteTimeout) << result.err.Text();
  EXPECT_EQ(result.value, 0u);
  EXPECT_EQ(session_->ShutdownErr(), kErrConnectionWriteTimeout) << session_->ShutdownErr().Text();
  EXPECT_TRUE(peer_->WaitEnd());
}

// Data frames written in one batch are finished together, and every one of their writers
// wakes, not only the first: one left asleep would only notice at its deadline.
TEST_F(SendTest, EveryWriterOfABatchWakes) {
  Connect(120s);  // a deadline far beyond the test's own wait
  ASSERT_TRUE(session_);

  constexpr int kWriters = 21;  // a tree of more than four levels
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kWriters + 1; i++) streams.push_back(Open());
  gate_->Hold();
  std::vector<base::Result<size_t>> results(kWriters + 1);
  std::vector<base::Signal> done(kWriters + 1);
  std::vector<std::atomic<pid_t>> tids(kWriters);
  std::vector<std::thread> writers;
  const std::string bytes(100, 'w');
  auto write = [&](int i) {
    results[i] = streams[i]->Write(bytes.data(), bytes.size());
    done[i].Close();
  };
  // The first frame stalls the send thread at the gate; the others queue behind it and go
  // out together once it moves.
  writers.emplace_back(write, 0);
  ASSERT_TRUE(gate_->WaitBlocked());
  for (int i = 1; i <= kWriters; i++) {
    writers.emplace_back([&, i] {
      tids[i - 1] = static_cast<pid_t>(::syscall(SYS_gettid));
      write(i);
    });
  }
  WaitAsleep(tids);
  gate_->Release();
  for (int i = 0; i <= kWriters; i++) {
    auto f = peer_->Next();
    ASSERT_TRUE(f) << "frame " << i;
    EXPECT_EQ(f->body, bytes);
  }
  for (int i = 0; i <= kWriters; i++) {
    EXPECT_TRUE(done[i].WaitFor(20s)) << "writer " << i << " was not woken";
  }
  session_->Close();  // ends any writer still asleep
  for (auto& w : writers) w.join();
  for (int i = 0; i <= kWriters; i++) {
    EXPECT_FALSE(results[i].err) << "writer " << i << ": " << results[i].err.Text();
  }
}

TEST_F(SendTest, FrameThatTimesOutInTheQueueIsNeverWritten) {
  auto b = Open();
  gate_->Hold();
  // A stalled control frame holds the connection; it alone does not end the session.
  base::Error pingErr;
  std::thread pinger([&] { pingErr = session_->Ping().err; });
  ASSERT_TRUE(gate_->WaitBlocked());

  // Queued behind the stalled frame: gives up after the write timeout.
  auto [n, err] = b->Write("stale", 5);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, kErrConnectionWriteTimeout);
  EXPECT_EQ(err.Text(), "connection write timeout");

  gate_->Release();
  pinger.join();
  // Its write ran past the timeout, or its reply (which the peer never sends) did.
  EXPECT_TRUE(pingErr == kErrConnectionWriteTimeout || pingErr == kErrTimeout) << pingErr.Text();
  EXPECT_FALSE(session_->IsClosed());
  // The next write gets its own outcome and its own frame.
  auto [m, ferr] = b->Write("fresh!", 6);
  EXPECT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(m, 6u);

  auto frames = peer_->UntilPong();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:2 Flags:1 StreamID:0 Length:0");
  EXPECT_EQ(frames[1].hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:6");
  EXPECT_EQ(frames[1].body, "fresh!");
}

TEST_F(SendTest, OpenThatTimesOutLeavesNoTrace) {
  auto pair = base::SocketPair();
  ASSERT_FALSE(pair.err);
  auto gate = std::make_shared<GatedConn>(pair.a);
  RawPeer peer(pair.b);
  config_->AcceptBacklog = 1;
  auto made = Client(gate, config_);
  ASSERT_FALSE(made.err);
  auto s = made.value;

  gate->Hold();
  std::thread pinger([&] { EXPECT_EQ(s->Ping().err, kErrConnectionWriteTimeout); });
  ASSERT_TRUE(gate->WaitBlocked());  // the ping is being written
  auto failed = s->OpenStream();     // its opening waits behind the ping and gives up
  EXPECT_EQ(failed.err, kErrConnectionWriteTimeout);
  EXPECT_EQ(s->NumStreams(), 0);
  pinger.join();
  gate->Release();

  // The one credit came back: the next open goes through.
  auto opened = s->OpenStream();
  ASSERT_FALSE(opened.err) << opened.err.Text();
  EXPECT_EQ(opened.value->StreamID(), 3u);
  auto ping = peer.Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->hdr.String(), "Vsn:0 Type:2 Flags:1 StreamID:0 Length:0");
  auto frames = peer.UntilPong();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:1 Flags:1 StreamID:3 Length:0");
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(SendTest, ControlFramesOfOneStreamKeepTheirOwnHeaders) {
  // A window update and a FIN of the same stream queued back to back while the writer is
  // stalled: each goes out with its own flags and length.
  auto pair = base::SocketPair();
  ASSERT_FALSE(pair.err);
  auto gate = std::make_shared<GatedConn>(pair.a);
  RawPeer peer(pair.b);
  config_->ConnectionWriteTimeout = 10s;
  auto [s, err] = Server(gate, config_);
  ASSERT_FALSE(err);
  ASSERT_TRUE(peer.Send(MsgType::WindowUpdate, SYN, 1, 0));
  auto accepted = s->AcceptStream();
  ASSERT_FALSE(accepted.err);
  auto stream = accepted.value;
  ASSERT_TRUE(peer.Next());  // ACK
  ASSERT_TRUE(peer.Send(MsgType::Data, 0, 1, 200000, std::string(200000, 'd')));
  ASSERT_TRUE(peer.UntilPong().empty());

  gate->Hold();
  std::string buf(200000, '\0');
  std::thread reader([&] { EXPECT_FALSE(base::ReadFull(*stream, buf.data(), buf.size())); });
  ASSERT_TRUE(gate->WaitBlocked());  // the window update is being written
  std::thread closer([&] { stream->Close(); });
  gate->Release();
  reader.join();
  closer.join();
  auto frames = peer.UntilPong();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].hdr.String(), "Vsn:0 Type:1 Flags:0 StreamID:1 Length:200000");
  EXPECT_EQ(frames[1].hdr.String(), "Vsn:0 Type:1 Flags:4 StreamID:1 Length:0");
}

// A peer that grants window but never reads: a data frame stalls inside the connection's
// write. Write gives up with the session's end, and never touches the caller's bytes again.
TEST(StalledWrites, DataFrameStuckInTheConnectionEndsTheSession) {
  struct Case {
    const char* name;
    bool userCloses;  // the user closes the session while the frame is stuck
    base::Error want;
  };
  const Case kCases[] = {
      {"write timeout", false, kErrConnectionWriteTimeout},
      {"closed meanwhile", true, kErrSessionShutdown},
  };
  for (const auto& c : kCases) {
    auto log = std::make_shared<LogCapture>();
    auto config = TestConfig(log);
    config->ConnectionWriteTimeout = c.userCloses ? 60s : 1s;
    auto pair = testing::MakeRawPair(true, config);
    auto s = pair.session;
    auto& peer = pair.peer;
    auto opened = s->OpenStream();
    ASSERT_FALSE(opened.err) << opened.err.Text();
    auto stream = opened.value;
    ASSERT_TRUE(peer->Next());  // the SYN
    constexpr uint32_t kLen = 16 << 20;  // far more than the socket buffers hold
    ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, ACK, 1, kLen));
    ASSERT_TRUE(peer->UntilPong().empty());  // the grant has been taken in

    auto* buf = new char[kLen];
    std::memset(buf, 'a', kLen);
    base::Result<size_t> result;
    base::Signal done;
    std::thread writer([&] {
      result = stream->Write(buf, kLen);
      std::memset(buf, 'X', kLen);
      delete[] buf;
      done.Close();
    });
    // The header is on the wire, so the body is being written.
    header h;
    ASSERT_FALSE(base::ReadFull(peer->conn(), h.data(), kHeaderSize));
    EXPECT_EQ(h.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:16777216");
    if (c.userCloses) s->Close();
    EXPECT_TRUE(done.WaitFor(20s)) << c.name << ": Write did not return";

    // Every body byte that reached the peer was written before Write returned. Reading also
    // frees a writer that never gave up.
    size_t got = 0, foreign = 0;
    std::vector<char> chunk(1 << 16);
    peer->conn().SetReadDeadline(base::Clock::now() + 20s);
    while (got < kLen) {
      auto [n, rerr] = peer->conn().Read(chunk.data(), std::min<size_t>(chunk.size(), kLen - got));
      for (size_t i = 0; i < n; i++) foreign += chunk[i] != 'a';
      got += n;
      if (rerr) break;
    }
    writer.join();
    EXPECT_LT(got, kLen) << c.name << ": the whole frame went out";
    EXPECT_EQ(foreign, 0u) << c.name << ": bytes were read from the buffer after Write returned";
    EXPECT_EQ(result.err, c.want) << c.name << ": " << result.err.Text();
    EXPECT_EQ(result.value, 0u) << c.name;
    EXPECT_EQ(s->ShutdownErr(), c.want) << c.name << ": " << s->ShutdownErr().Text();
    EXPECT_EQ(log->Text(), "") << c.name;
  }
}

TEST_F(SendTest, PingRepliesPastTheBacklogAreDroppedWithAWarning) {
  auto pair = base::SocketPair();
  ASSERT_FALSE(pair.err);
  auto gate = std::make_shared<GatedConn>(pair.a);
  RawPeer peer(pair.b);
  config_->ConnectionWriteTimeout = 10s;  // no reply waits that long here
  auto made = Server(gate, config_);
  ASSERT_FALSE(made.err);
  auto s = made.value;

  // The connection is held while the pings come in: the replies can only wait.
  gate->Hold();
  std::thread goAway([&] { EXPECT_FALSE(s->GoAway()); });
  ASSERT_TRUE(gate->WaitBlocked());
  constexpr uint32_t kControlSlots = 64;
  constexpr uint32_t kBacklog = 8192;
  constexpr uint32_t kWaiting = kControlSlots + kBacklog;
  std::string pings = testing::Headers(kWaiting + 100, [](uint32_t id) {
    return testing::MakeHeader(MsgType::Ping, SYN, 0, id);
  });
  ASSERT_TRUE(peer.SendBytes(pings));
  // A frame behind the pings that logs: once its line is there, every ping has been handled.
  ASSERT_TRUE(peer.Send(MsgType::WindowUpdate, 0, 9, 0));
  ASSERT_TRUE(log_->WaitFor("frame for missing stream"));
  gate->Release();
  goAway.join();

  auto first = peer.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:0");
  // The replies that found room come in order; the 100 past the backlog never come.
  for (uint32_t id = 0; id < kWaiting; id++) {
    auto f = peer.Next();
    ASSERT_TRUE(f) << id;
    ASSERT_EQ(f->hdr.String(), testing::MakeHeader(MsgType::Ping, ACK, 0, id).String());
  }
  EXPECT_TRUE(peer.UntilPong().empty());
  EXPECT_EQ(log_->Count("[WARN] skein: failed to send ping reply: too many ping replies waiting"),
            1)
      << log_->Text();
  EXPECT_FALSE(s->IsClosed());
}

// Frames queued behind a stalled write go out together once it moves. When that write fails
// part way, each frame ends as it would have alone: those wholly written succeed, the one the
// write broke in gets the error, those behind it "session shutdown", and the session ends with
// the error.
TEST(BatchedWrites, WriteFailingPartWayEndsEachFrameAsAloneWould) {
  struct Case {
    const char* name;
    size_t failInSecond;  // bytes of the second data frame that pass before the failure
    const char* line;
  };
  const Case kCases[] = {
      {"in a header", 5, "[ERR] skein: Failed to write header: write: broken pipe"},
      {"in a body", kHeaderSize + 50, "[ERR] skein: Failed to write body: write: broken pipe"},
  };
  constexpr int kFrames = 4;
  constexpr size_t kBody = 100;
  for (const auto& c : kCases) {
    auto log = std::make_shared<LogCapture>();
    auto config = TestConfig(log);
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err);
    auto gate = std::make_shared<GatedConn>(pair.a);
    RawPeer peer(pair.b);
    auto made = Client(gate, config);
    ASSERT_FALSE(made.err);
    auto s = made.value;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < kFrames; i++) {
      auto opened = s->OpenStream();
      ASSERT_FALSE(opened.err) << opened.err.Text();
      streams.push_back(opened.value);
      ASSERT_TRUE(peer.Next());  // its SYN
    }

    // A ping holds the connection while one data frame per stream queues behind it.
    gate->Hold();
    std::thread pinger([&] { s->Ping(); });
    ASSERT_TRUE(gate->WaitBlocked());
    std::vector<base::Result<size_t>> results(kFrames);
    std::vector<std::thread> writers;
    std::vector<std::atomic<pid_t>> tids(kFrames);
    const std::string body(kBody, 'w');
    for (int i = 0; i < kFrames; i++) {
      writers.emplace_back([&, i] {
        tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
        results[i] = streams[i]->Write(body.data(), body.size());
      });
    }
    // Every writer is asleep in Write, its frame queued behind the ping. (Should one not be
    // yet, the outcomes below are the same; the frames just go out in fewer batches.)
    WaitAsleep(tids);
    gate->FailAfter(kHeaderSize + (kHeaderSize + kBody) + c.failInSecond);
    gate->Release();
    for (auto& w : writers) w.join();
    pinger.join();

    // The frames went out in the order they were queued, whichever that was: the first data
    // frame on the wire is whole and its writer alone succeeded.
    auto first = peer.Next();
    ASSERT_TRUE(first) << c.name;
    ASSERT_EQ(first->hdr.MsgType(), static_cast<uint8_t>(MsgType::Ping)) << c.name;
    auto whole = peer.Next();
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(whole->body, body) << c.name;
    int ok = 0, broken = 0, shut = 0;
    for (int i = 0; i < kFrames; i++) {
      const auto& r = results[i];
      if (!r.err) {
        ok++;
        EXPECT_EQ(r.value, kBody) << c.name;
        EXPECT_EQ(streams[i]->StreamID(), whole->hdr.StreamID()) << c.name;
      } else if (r.err == GatedConn::kErrBroken) {
        broken++;
      } else {
        EXPECT_EQ(r.err, kErrSessionShutdown) << c.name << ": " << r.err.Text();
        shut++;
      }
    }
    EXPECT_EQ(ok, 1) << c.name;
    EXPECT_EQ(broken, 1) << c.name;
    EXPECT_EQ(shut, kFrames - 2) << c.name;
    EXPECT_EQ(s->ShutdownErr(), GatedConn::kErrBroken) << c.name;
    EXPECT_EQ(log->WaitCount(c.line), 1) << c.name << ": " << log->Text();
    EXPECT_EQ(log->Count("[ERR]"), 1) << c.name << ": " << log->Text();
  }
}

// Over a socket whose buffer fills: the writer that holds the connection writes what was
// queued meanwhile as far as the socket takes it and leaves the rest to the send thread,
// which goes on mid-frame. Every frame still arrives whole, each stream's bytes in order.
TEST(BatchedWrites, QueuedFramesGoOutWholeAndInOrder) {
  auto log = std::make_shared<LogCapture>();
  auto config = TestConfig(log);
  auto pair = testing::MakeRawPair(true, config);
  auto s = pair.session;
  auto& peer = pair.peer;
  constexpr int kStreams = 8;
  constexpr int kChunks = 16;
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<std::string> want(kStreams);
  for (int i = 0; i < kStreams; i++) {
    auto opened = s->OpenStream();
    ASSERT_FALSE(opened.err) << opened.err.Text();
    streams.push_back(opened.value);
    ASSERT_TRUE(peer->Next());  // its SYN
    ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, ACK, opened.value->StreamID(), 16 << 20));
    for (int j = 0; j < kChunks; j++) {
      size_t size = 1000 + (7919 * (i * kChunks + j)) % 60000;
      for (size_t k = 0; k < size; k++) want[i].push_back(static_cast<char>('a' + (i * 7 + j + k) % 26));
    }
  }
  ASSERT_TRUE(peer->UntilPong().empty());  // the grants have been taken in
  std::vector<std::atomic<pid_t>> tids(kStreams);
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; i++) {
    writers.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      size_t at = 0;
      for (int j = 0; j < kChunks; j++) {
        size_t size = 1000 + (7919 * (i * kChunks + j)) % 60000;
        auto [n, err] = streams[i]->Write(want[i].data() + at, size);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(n, size);
        at += size;
      }
    });
  }
  WaitAsleep(tids);  // the socket is full: writers wait in the connection and in the queue

  std::vector<std::string> got(kStreams);
  size_t total = 0, expect = 0;
  for (auto& w : want) expect += w.size();
  while (total < expect) {
    auto f = peer->Next();
    ASSERT_TRUE(f) << "after " << total << " of " << expect << " bytes";
    ASSERT_EQ(f->hdr.MsgType(), static_cast<uint8_t>(MsgType::Data)) << f->hdr.String();
    uint32_t id = f->hdr.StreamID();
    ASSERT_TRUE(id % 2 == 1 && id <= 2 * kStreams) << f->hdr.String();
    got[(id - 1) / 2] += f->body;
    total += f->body.size();
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(got[i] == want[i]) << "stream " << i;
  EXPECT_TRUE(peer->UntilPong().empty());
  EXPECT_EQ(log->Text(), "");
}

// A writer whose own frame is out returns at once, whatever is queued behind it: the frames
// it picked up and could not finish wait for the connection under their own deadlines.
TEST(BatchedWrites, WriterIsNotHeldForFramesQueuedBehindIt) {
  struct Case {
    const char* name;
    bool peerReadsOn;
    base::Duration timeout;
    base::Error wantB;
  };
  const Case kCases[] = {
      {"peer reads on", true, 60s, base::Error()},
      {"peer stops", false, 1s, kErrConnectionWriteTimeout},
  };
  constexpr uint32_t kLen = 1 << 20;  // more than the socket buffers hold
  for (const auto& c : kCases) {
    auto log = std::make_shared<LogCapture>();
    auto config = TestConfig(log);
    config->ConnectionWriteTimeout = c.timeout;
    auto pair = testing::MakeRawPair(true, config);
    auto s = pair.session;
    auto& peer = pair.peer;
    std::shared_ptr<Stream> a, b;
    for (auto* st : {&a, &b}) {
      auto opened = s->OpenStream();
      ASSERT_FALSE(opened.err) << opened.err.Text();
      *st = opened.value;
      ASSERT_TRUE(peer->Next());
      ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, ACK, opened.value->StreamID(), kLen));
    }
    ASSERT_TRUE(peer->UntilPong().empty()) << c.name;  // the grants have been taken in
    const std::string bytesA(kLen, 'a'), bytesB(kLen, 'b');
    std::vector<std::atomic<pid_t>> tids(1);
    base::Result<size_t> ra, rb;
    base::Signal aDone, bDone;
    bool bDoneWhenADone = true;
    std::thread wa([&] {
      tids[0] = static_cast<pid_t>(::syscall(SYS_gettid));
      ra = a->Write(bytesA.data(), kLen);
      bDoneWhenADone = bDone.IsClosed();
      aDone.Close();
    });
    // A's frame is being written and waits for room; B's queues behind it.
    header h;
    ASSERT_FALSE(base::ReadFull(peer->conn(), h.data(), kHeaderSize));
    EXPECT_EQ(h.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:1048576") << c.name;
    WaitAsleep(tids);
    std::vector<std::atomic<pid_t>> btids(1);
    std::thread wb([&] {
      btids[0] = static_cast<pid_t>(::syscall(SYS_gettid));
      rb = b->Write(bytesB.data(), kLen);
      bDone.Close();
    });
    WaitAsleep(btids);
    std::string body(kLen, '\0');
    ASSERT_FALSE(base::ReadFull(peer->conn(), body.data(), kLen)) << c.name;
    EXPECT_TRUE(body == bytesA) << c.name;
    EXPECT_TRUE(aDone.WaitFor(20s)) << c.name << ": A's Write did not return";
    EXPECT_FALSE(ra.err) << c.name << ": " << ra.err.Text();
    EXPECT_FALSE(bDoneWhenADone) << c.name << ": A's Write waited for B's frame";
    if (c.peerReadsOn) {
      auto f = peer->Next();
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(f->hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:3 Length:1048576") << c.name;
      EXPECT_TRUE(f->body == bytesB) << c.name;
    }
    EXPECT_TRUE(bDone.WaitFor(20s)) << c.name << ": B's Write did not return";
    wa.join();
    wb.join();
    EXPECT_EQ(rb.err, c.wantB) << c.name << ": " << rb.err.Text();
    EXPECT_EQ(s->IsClosed(), !c.peerReadsOn) << c.name;
    EXPECT_EQ(log->Text(), "") << c.name;
  }
}


// The send thread finishes each frame of a batch as soon as the connection has taken all of
// it: a writer is not held for frames queued behind its own that are still going out.
TEST(BatchedWrites, TheSendThreadFinishesEachFrameOnceItIsOut) {
  constexpr uint32_t kLen = 1 << 20;  // more than the socket buffers hold
  auto log = std::make_shared<LogCapture>();
  auto config = TestConfig(log);
  config->ConnectionWriteTimeout = 60s;
  auto pair = testing::MakeRawPair(true, config);
  auto s = pair.session;
  auto& peer = pair.peer;
  std::shared_ptr<Stream> streams[3];  // c holds the connection; a and b queue behind it
  for (auto& st : streams) {
    auto opened = s->OpenStream();
    ASSERT_FALSE(opened.err) << opened.err.Text();
    st = opened.value;
    ASSERT_TRUE(peer->Next());
    ASSERT_TRUE(peer->Send(MsgType::WindowUpdate, ACK, st->StreamID(), kLen));
  }
  ASSERT_TRUE(peer->UntilPong().empty());  // the grants have been taken in

  const std::string bytes[3] = {std::string(kLen, 'c'), std::string(kLen, 'a'),
                                std::string(kLen, 'b')};
  base::Result<size_t> results[3];
  base::Signal done[3];
  bool bDoneWhenADone = true;
  std::vector<std::atomic<pid_t>> tids[3] = {std::vector<std::atomic<pid_t>>(1),
                                             std::vector<std::atomic<pid_t>>(1),
                                             std::vector<std::atomic<pid_t>>(1)};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; i++) {
    writers.emplace_back([&, i] {
      tids[i][0] = static_cast<pid_t>(::syscall(SYS_gettid));
      results[i] = streams[i]->Write(bytes[i].data(), kLen);
      if (i == 1) bDoneWhenADone = done[2].IsClosed();
      done[i].Close();
    });
    WaitAsleep(tids[i]);  // c waits for room in the connection, a and b in the queue
  }
  // c's writer writes what it can of a and b after its own frame and leaves the rest to the
  // send thread, which is still writing b once a is out.
  for (int i = 0; i < 2; i++) {
    auto f = peer->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->hdr.StreamID(), streams[i]->StreamID());
    EXPECT_TRUE(f->body == bytes[i]) << "frame " << i;
  }
  EXPECT_TRUE(done[1].WaitFor(20s)) << "a's Write waited for b's frame";
  EXPECT_FALSE(bDoneWhenADone);
  auto f = peer->Next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->body == bytes[2]);
  for (auto& w : writers) w.join();
  for (auto& r : results) {
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, kLen);
  }
  EXPECT_EQ(log->Text(), "");
}

}  // namespace
}  // namespace skein
