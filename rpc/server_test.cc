#include "rpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
using testing::Hex;
using testing::ServedPair;
using testing::Unhex;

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

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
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
