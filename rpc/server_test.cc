#include "rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "rpc/client.h"
#include "rpc/framing.h"
#include "rpc/test_util.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using testing::ForkWithoutThreads;
using testing::Hex;
using testing::ServedPair;
using testing::Unhex;
using testing::WaitChild;

constexpr auto kLong = 60s;  // generous: sanitizer builds on a loaded machine are slow

// A service with the behaviours the tests need.
struct Fixture {
  Server server;
  base::Signal gate;           // Wait calls block until it is closed
  base::Signal waiting;        // closed once a Wait call is blocked on the gate
  std::atomic<bool> wait_finished{false};

  Fixture() {
    Service svc;
    svc.Method("Echo", [](std::string& in, std::string& out) {
      out = in;
      return base::Error();
    });
    svc.Method("Add", [](const std::vector<int64_t>& in, int64_t& out) {
      for (int64_t x : in) out += x;
      return base::Error();
    });
    svc.Method("Fail", [](std::string& in, std::string&) { return base::Errorf("failed: {}", in); });
    svc.Method("Wait", [this](std::string& in, std::string& out) {
      waiting.Close();
      gate.Wait();
      out = in;
      wait_finished = true;
      return base::Error();
    });
    svc.Method("Huge", [](bool&, std::string& out) {
      out.assign(kMaxPartSize, 'x');  // the text's head makes it one part too long
      return base::Error();
    });
    EXPECT_FALSE(server.Register("Svc", std::move(svc)));
  }
};

// Bytes of one request, as a peer writes it.
std::string Request(std::string_view method, uint64_t seq, std::string_view body) {
  RequestHeader h{std::string(method), seq};
  std::string out;
  AppendPart(out, Encode(h).value);
  AppendPart(out, body);
  return out;
}

struct Response {
  ResponseHeader header;
  std::string body;
  base::Error err;
};

Response ReadResponse(base::Conn& conn) {
  Response r;
  auto [hbytes, herr] = ReadPart(conn);
  if (herr) {
    r.err = herr;
    return r;
  }
  if ((r.err = Decode(hbytes, r.header))) return r;
  auto [body, berr] = ReadPart(conn);
  r.body = body;
  r.err = berr;
  return r;
}

void Send(base::Conn& conn, std::string_view bytes) {
  auto [n, err] = conn.Write(bytes.data(), bytes.size());
  ASSERT_FALSE(err) << err.Text();
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Calls that hold their thread until released, and immediate methods that observe the reading
// of the stream.
struct HoldFixture {
  Server server;
  base::Signal gate;          // Hold calls wait for it
  base::Signal marked;        // closed by Mark
  std::atomic<int> started{0};
  std::atomic<int> started_at_mark{-1};

  HoldFixture() {
    Service svc;
    svc.Method("Hold", [this](std::string&, bool& out) {
      ++started;
      gate.Wait();
      out = true;
      return base::Error();
    });
    svc.Method("Echo", [](std::string& in, std::string& out) {
      out = in;
      return base::Error();
    });
    // Records how many calls had started when the reader reached it.
    svc.Method("Mark", [this](bool&, bool& out) {
      started_at_mark = started.load();
      marked.Close();
      out = true;
      return base::Error();
    });
    // Like a request to stop: lets every held call go.
    svc.Method("Release", [this](bool&, bool& out) {
      started_at_mark = started.load();
      marked.Close();
      gate.Close();
      out = true;
      return base::Error();
    });
    svc.Immediate("Mark").Immediate("Release");
    EXPECT_FALSE(server.Register("Svc", std::move(svc)));
  }
};

// Reads n responses and checks that each Seq in [1, n] came once, without an error.
void ReadAllResponses(base::Conn& conn, uint64_t n, const std::string& what) {
  std::set<uint64_t> seen;
  for (uint64_t i = 0; i < n; ++i) {
    Response r = ReadResponse(conn);
    ASSERT_FALSE(r.err) << what << ": response " << i << ": " << r.err.Text();
    EXPECT_EQ(r.header.Error, "") << what << ": Seq " << r.header.Seq;
    EXPECT_TRUE(r.header.Seq >= 1 && r.header.Seq <= n) << what << ": Seq " << r.header.Seq;
    EXPECT_TRUE(seen.insert(r.header.Seq).second) << what << ": Seq " << r.header.Seq << " twice";
  }
}

TEST(Server, FullQueueStopsReadingAndImmediateCallsOvertakeIt) {
  // A text body of exactly n encoded bytes (head 0x7a and four length bytes).
  auto body_of = [](size_t n) {
    std::string item = Encode(std::string(n - 5, 'b')).value;
    EXPECT_EQ(item.size(), n);
    return item;
  };
  const std::string small = Unhex("60");  // ""
  struct Case {
    const char* name;
    size_t calls;       // Hold calls sent first
    std::string body;   // of each Hold call
    const char* probe;  // the immediate call sent after them
    bool probe_at_once;  // the reader reaches it while every Hold call is still held
    int max_started;     // Hold calls running, at most, when the probe ran at once
  };
  const Case kCases[] = {
      {"queue full by count: Release overtakes it", kMaxCallsRunning + kMaxCallsQueued, small,
       "Svc.Release", true, static_cast<int>(kMaxCallsRunning)},
      {"one call past the count bound is held", kMaxCallsRunning + kMaxCallsQueued + 1, small,
       "Svc.Mark", false, 0},
      {"held bytes exactly at the bound", 32, body_of(kMaxCallBytesHeld / 32), "Svc.Release", true,
       32},
      {"one byte past the byte bound is held", 33, body_of(kMaxCallBytesHeld / 32), "Svc.Mark",
       false, 0},
  };
  for (const Case& c : kCases) {
    HoldFixture fx;
    ServedPair pair(fx.server);
    std::string bytes;
    for (uint64_t seq = 1; seq <= c.calls; ++seq) {
      // The last call of a byte case is the one byte too many.
      bool tiny = c.calls == 33 && seq == c.calls;
      bytes += Request("Svc.Hold", seq, tiny ? small : c.body);
    }
    bytes += Request(c.probe, c.calls + 1, Unhex("f5"));
    Send(*pair.peer, bytes);
    if (c.probe_at_once) {
      ASSERT_TRUE(fx.marked.WaitFor(kLong)) << c.name;
      EXPECT_LE(fx.started_at_mark.load(), c.max_started) << c.name;
    } else {
      EXPECT_FALSE(fx.marked.WaitFor(100ms)) << c.name << ": the reader went past a full queue";
      fx.gate.Close();
      ASSERT_TRUE(fx.marked.WaitFor(kLong)) << c.name;
    }
    fx.gate.Close();
    ReadAllResponses(*pair.peer, c.calls + 1, c.name);
  }
}

TEST(Server, PipelinedCallsWithUnreadRepliesKeepThreadsBounded) {
  std::thread([] {}).join();  // sanitizer runtimes start a helper thread with the first thread
  const size_t baseline = ThreadCount();
  HoldFixture fx;
  ServedPair pair(fx.server);
  // Far more reply bytes than the socket holds, and nobody reads them yet: the call threads
  // block writing replies.
  constexpr uint64_t kCalls = 1000;
  const std::string arg = Encode(std::string(4096, 'r')).value;
  std::string bytes;
  for (uint64_t seq = 1; seq <= kCalls; ++seq) bytes += Request("Svc.Echo", seq, arg);
  bytes += Request("Svc.Mark", kCalls + 1, Unhex("f5"));
  Send(*pair.peer, bytes);
  ASSERT_TRUE(fx.marked.WaitFor(kLong));  // the reader has taken every request
  // The serving thread, the running calls and the immediate one.
  EXPECT_LE(ThreadCount(), baseline + 1 + kMaxCallsRunning + 1);
  std::set<uint64_t> seen;
  for (uint64_t i = 0; i <= kCalls; ++i) {
    Response r = ReadResponse(*pair.peer);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.header.Error, "") << r.header.Seq;
    if (r.header.Seq <= kCalls) {
      EXPECT_EQ(r.body, arg) << r.header.Seq;
    }
    EXPECT_TRUE(seen.insert(r.header.Seq).second) << r.header.Seq;
  }
}

// The process's mapped memory, from /proc/self/status.
size_t VmSizeBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(Server, ImmediateCallsLeaveNoEndedThreadBehind) {
  // Only immediate calls: nothing else on the stream would make the server join the threads
  // they ran on, and an ended thread that is never joined keeps its stack mapped.
  HoldFixture fx;
  ServedPair pair(fx.server);
  auto round = [&](uint64_t first, uint64_t n) {
    for (uint64_t seq = first; seq < first + n; ++seq) {
      Send(*pair.peer, Request("Svc.Mark", seq, Unhex("f5")));
      Response r = ReadResponse(*pair.peer);
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.header.Error, "");
    }
  };
  round(1, 50);  // the server's own start-up memory is in place
  const size_t before = VmSizeBytes();
  ASSERT_GT(before, 0u);
  round(51, 500);
  // Each thread stack is 8 MiB, so 500 left behind would map 4 GiB. A few may still be
  // ending, and the allocator reserves 64 MiB of address space for each new thread arena it
  // makes under load, so the bound leaves room for those, not for a pile of stacks.
  EXPECT_LT(VmSizeBytes(), before + (size_t{1} << 30));
}

TEST(Server, CallThreadsAreReusedAndLeaveWhenIdle) {
  std::thread([] {}).join();
  const size_t baseline = ThreadCount();
  Server server;
  std::mutex mu;
  std::set<pid_t> tids;
  Service svc;
  svc.Method("Tid", [&](bool&, int64_t& out) {
    std::lock_guard<std::mutex> lock(mu);
    out = gettid();
    tids.insert(gettid());
    return base::Error();
  });
  ASSERT_FALSE(server.Register("Svc", std::move(svc)));
  ServedPair pair(server);
  Client client(pair.peer);
  for (int i = 0; i < 50; ++i) {
    int64_t tid = 0;
    ASSERT_FALSE(client.Call("Svc.Tid", true, tid));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // One caller's calls run on one thread; a thread that ends after its idle time while the
    // test is held up is followed by another: never one per call.
    EXPECT_LE(tids.size(), 3u);
  }
  // Idle call threads end while the stream is still served: what is left is the serving
  // thread, reading (the client starts no thread). A call thread left reading would stay.
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (ThreadCount() > baseline + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(ThreadCount(), baseline + 1);
  int64_t tid = 0;
  ASSERT_FALSE(client.Call("Svc.Tid", true, tid));  // and the pool grows again
  EXPECT_NE(tid, 0);
}

// A connection whose writer is held up after each write has gone out, as a call thread
// that is descheduled right after sending its reply.
class LateAfterWriteConn final : public base::Conn {
 public:
  LateAfterWriteConn(std::shared_ptr<base::Conn> inner, base::Duration late)
      : inner_(std::move(inner)), late_(late) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Result<size_t> Write(const void* data, size_t n) override {
    auto r = inner_->Write(data, n);
    std::this_thread::sleep_for(late_);
    return r;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<base::Conn> inner_;
  base::Duration late_;
};

TEST(Server, ACallThreadLateAfterItsReplyTakesTheNextCall) {
  // Each call thread is held up after every reply, far longer than the peer takes to ask
  // again; calls sent together still run side by side.
  struct Case {
    const char* name;
    base::Duration late;      // after each reply
    std::vector<int> rounds;  // requests sent together in each round, after the last answer
    size_t threads;           // distinct call threads expected
  };
  const Case kCases[] = {
      {"calls one after another", 50ms, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {"two calls together after a reply", 300ms, {1, 2}, 2},
  };
  for (const Case& c : kCases) {
    Server server;
    Service svc;
    svc.Method("Tid", [&](bool&, int64_t& out) {
      out = gettid();
      return base::Error();
    });
    ASSERT_FALSE(server.Register("Svc", std::move(svc)));
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err) << pair.err.Text();
    std::thread serving(
        [&] { server.ServeConn(std::make_shared<LateAfterWriteConn>(pair.a, c.late)); });
    pair.b->SetReadDeadline(std::chrono::steady_clock::now() + kLong);  // a lost call fails
    uint64_t seq = 0;
    std::map<uint64_t, int64_t> tid_of;
    for (int together : c.rounds) {
      std::string bytes;
      for (int i = 0; i < together; ++i) bytes += Request("Svc.Tid", ++seq, Unhex("f5"));
      Send(*pair.b, bytes);
      for (int i = 0; i < together; ++i) {
        Response r = ReadResponse(*pair.b);
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
        ASSERT_EQ(r.header.Error, "") << c.name;
        int64_t tid = 0;
        ASSERT_FALSE(Decode(r.body, tid)) << c.name;
        tid_of[r.header.Seq] = tid;
      }
    }
    pair.b->Close();
    serving.join();
    std::set<int64_t> distinct;
    for (const auto& [s, tid] : tid_of) distinct.insert(tid);
    EXPECT_EQ(distinct.size(), c.threads) << c.name;
    if (c.rounds.back() == 2) {
      EXPECT_NE(tid_of[seq - 1], tid_of[seq]) << c.name << ": calls sent together ran in turn";
    }
  }
}

TEST(Server, ACallThatCannotGetAThreadIsAnsweredWithAnError) {
  // Raw descriptors: closing a connection shuts the socket down for both processes.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid_t pid = ForkWithoutThreads([&] {
    ::close(fds[1]);
    HoldFixture fx;
    fx.server.ServeConn(std::make_shared<base::FdConn>(base::UniqueFd(fds[0])));  // on the child's only thread
    return 0;
  });
  ASSERT_GT(pid, 0);
  ::close(fds[0]);
  auto peer = std::make_shared<base::FdConn>(base::UniqueFd(fds[1]));
  // A child that failed early has closed its end: its status says why.
  bool failed = false;
  struct Case {
    const char* method;
    const char* want_error;
    const char* want_body_hex;
  };
  const Case kCases[] = {
      {"Svc.Echo", "rpc: cannot start a thread for the call", "f6"},
      {"Svc.Mark", "", "f5"},  // an immediate call runs on the reading thread instead
      {"Svc.Echo", "rpc: cannot start a thread for the call", "f6"},
  };
  uint64_t seq = 1;
  for (const Case& c : kCases) {
    Send(*peer, Request(c.method, seq, c.method == std::string("Svc.Echo") ? Unhex("6161")
                                                                            : Unhex("f5")));
    Response r = ReadResponse(*peer);
    EXPECT_FALSE(r.err) << c.method << ": " << r.err.Text();
    if (r.err) {
      failed = true;
      break;
    }
    EXPECT_EQ(r.header.Seq, seq);
    EXPECT_EQ(r.header.Error, c.want_error) << c.method;
    EXPECT_EQ(Hex(r.body), c.want_body_hex) << c.method;
    ++seq;
  }
  peer->Close();
  EXPECT_EQ(WaitChild(pid), 0) << (failed ? "the child ended early" : "");
}

TEST(Server, ErrorRepliesKeepServing) {
  Fixture fx;
  ServedPair pair(fx.server);
  struct Case {
    const char* method;
    std::string body;
    const char* want_error;
    const char* want_body_hex;
  };
  const Case kCases[] = {
      {"Nope.Echo", Unhex("6161"), "rpc: can't find service Nope.Echo", "f6"},
      {"Svc.Nope", Unhex("6161"), "rpc: can't find method Svc.Nope", "f6"},
      {"NoDot", Unhex("6161"), "rpc: can't find service NoDot", "f6"},
      {"Svc.Echo.Extra", Unhex("6161"), "rpc: can't find service Svc.Echo.Extra", "f6"},
      {"Svc.Echo", Unhex("01"), "rpc: cbor: expected text string, got unsigned integer at byte 0",
       "f6"},
      {"Svc.Echo", Unhex("61"), "rpc: cbor: text length 1 exceeds the 0 bytes left at byte 0",
       "f6"},
      {"Svc.Echo", Unhex("6161 01"), "rpc: cbor: trailing bytes after the item at byte 2", "f6"},
      {"Svc.Add", Unhex("81 1b8000000000000000"),
       "rpc: cbor: integer 9223372036854775808 out of range at byte 1", "f6"},
      {"Svc.Fail", Unhex("6178"), "failed: x", "f6"},
      {"Svc.Huge", Unhex("f5"), "rpc: reply of 67108869 bytes exceeds the limit of 67108864 bytes",
       "f6"},
      {"Svc.Echo", Unhex("6161"), "", "6161"},
      {"Svc.Add", Unhex("83 01 02 20"), "", "02"},
  };
  uint64_t seq = 1;
  for (const auto& c : kCases) {
    Send(*pair.peer, Request(c.method, seq, c.body));
    Response r = ReadResponse(*pair.peer);
    ASSERT_FALSE(r.err) << c.method << ": " << r.err.Text();
    EXPECT_EQ(r.header.Seq, seq) << c.method;
    EXPECT_EQ(r.header.ServiceMethod, c.method);
    EXPECT_EQ(r.header.Error, c.want_error) << c.method;
    EXPECT_EQ(Hex(r.body), c.want_body_hex) << c.method;
    ++seq;
  }
}

TEST(Server, EndsOnBadHeaderOverLongPartOrEndOfStream) {
  struct Case {
    const char* name;
    std::string bytes;
    bool peer_ends;  // the peer must end its side for the server to see the fault
  };
  std::string next_header;
  AppendPart(next_header, Encode(RequestHeader{"Svc.Echo", 2}).value);
  const Case kCases[] = {
      {"header is not a record", Unhex("00000001 01 00000001 f6"), false},
      {"Seq of the wrong kind", Unhex("00000009 a1 63536571 6474657874 00000001 f6"),
       false},
      {"negative Seq", Unhex("00000006 a1 63536571 20 00000001 f6"), false},
      {"header with a tag", Unhex("00000002 c0 a0 00000001 f6"), false},
      {"header with trailing bytes", Unhex("00000002 a0 a0 00000001 f6"), false},
      {"over-long header part", Unhex("04000001"), false},
      {"over-long body part", next_header + Unhex("04000001"), false},
      {"end inside a part", Unhex("00000010 a1"), true},
      {"end inside the length", Unhex("0000"), true},
      {"end of stream", "", true},
  };
  for (const auto& c : kCases) {
    Fixture fx;
    ServedPair pair(fx.server);
    // A call before the fault is served as usual...
    Send(*pair.peer, Request("Svc.Echo", 1, Unhex("6161")));
    Response r = ReadResponse(*pair.peer);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(Hex(r.body), "6161") << c.name;
    Send(*pair.peer, c.bytes);
    if (c.peer_ends) pair.peer->CloseWrite();
    // ...then serving ends and the server closes the stream (unread bytes on a socket
    // may turn the end into a reset).
    ASSERT_TRUE(pair.returned.WaitFor(kLong)) << c.name;
    char b;
    auto [n, err] = pair.peer->Read(&b, 1);
    EXPECT_EQ(n, 0u) << c.name;
    EXPECT_TRUE(err) << c.name;
  }
}

TEST(Server, ConcurrentCallsAnswerOutOfOrderAndServeConnWaitsForThem) {
  Fixture fx;
  auto pair = std::make_unique<ServedPair>(fx.server);
  Send(*pair->peer, Request("Svc.Wait", 1, Unhex("6177")));
  ASSERT_TRUE(fx.waiting.WaitFor(kLong));
  // Seq 1 is blocked; Seq 2 is read and answered meanwhile.
  Send(*pair->peer, Request("Svc.Echo", 2, Unhex("6165")));
  Response r = ReadResponse(*pair->peer);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.header.Seq, 2u);
  EXPECT_EQ(Hex(r.body), "6165");

  // The stream ends while Seq 1 runs: ServeConn closes it but waits for the call.
  pair->peer->CloseWrite();
  char b;
  auto [n, err] = pair->peer->Read(&b, 1);
  EXPECT_EQ(err, base::kEOF);
  EXPECT_FALSE(pair->returned.IsClosed()) << "returned while a call was still running";
  fx.gate.Close();
  ASSERT_TRUE(pair->returned.WaitFor(kLong));
  EXPECT_TRUE(fx.wait_finished) << "a call outlived ServeConn";
  pair.reset();
}

TEST(Server, StreamEndHookRunsBeforeWaitingForCalls) {
  // A call that runs until told to stop: the hook is what tells it, so ServeConn can only
  // return if the hook ran while the call was still in flight.
  Server server;
  base::Signal stop, waiting;
  Service svc;
  svc.Method("Wait", [&](std::string& in, std::string& out) {
    waiting.Close();
    stop.Wait();
    out = in;
    return base::Error();
  });
  svc.OnStreamEnd([&] { stop.Close(); });
  ASSERT_FALSE(server.Register("Svc", std::move(svc)));
  auto pair = std::make_unique<ServedPair>(server);
  Send(*pair->peer, Request("Svc.Wait", 1, Unhex("6177")));
  ASSERT_TRUE(waiting.WaitFor(kLong));
  EXPECT_FALSE(stop.IsClosed()) << "the hook ran while the stream was open";
  pair->peer->CloseWrite();
  ASSERT_TRUE(pair->returned.WaitFor(kLong));
  EXPECT_TRUE(stop.IsClosed());
  pair.reset();
}

TEST(Server, ManyConcurrentCallsOverOneClient) {
  Fixture fx;
  ServedPair pair(fx.server);
  Client client(pair.peer);
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string arg = std::to_string(t) + "/" + std::to_string(i) + std::string(i * 37, 'p');
        std::string reply;
        base::Error err = client.Call("Svc.Echo", arg, reply);
        if (err || reply != arg) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Server, NoThreadOutlivesServingOrTheClient) {
  // Sanitizer runtimes start a helper thread with the first thread; count after that.
  std::thread([] {}).join();
  const size_t baseline = ThreadCount();
  {
    Fixture fx;
    ServedPair pair(fx.server);
    Client client(pair.peer);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&client] {
        for (int i = 0; i < 10; ++i) {
          std::string reply;
          EXPECT_FALSE(client.Call("Svc.Echo", std::string("x"), reply));
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_GT(ThreadCount(), baseline);
  }
  // Joined threads leave the task list a moment after the join returns (the warm-up thread
  // too, so the baseline may hold one that is already gone: compare with at most).
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (ThreadCount() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(ThreadCount(), baseline);
}

TEST(Server, RegisterRefusesBadAndRepeatedNames) {
  Server server;
  EXPECT_FALSE(server.Register("A", Service()));
  EXPECT_TRUE(server.Register("A", Service()));
  EXPECT_TRUE(server.Register("", Service()));
  EXPECT_TRUE(server.Register("A.B", Service()));
}

}  // namespace
}  // namespace rpc
