/*
 * Tests the client over socket pairs, mostly with the test itself playing the server, so that it
 * decides which bytes come back and in what order. A call blocks, so it usually runs on its own
 * thread: the test reads the request at the other end, answers, then waits for the call's signal
 * before looking at the result. Having read a request also proves that its call is registered,
 * since the client records a call before writing it. The last two tests use a forked child and a
 * real Server instead.
 */
#include "rpc/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/net.h"
#include "base/sync.h"
#include "rpc/framing.h"
#include "rpc/server.h"
#include "rpc/test_util.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using testing::Unhex;

constexpr auto kLong = 60s;

// A client on one end of a socket pair; the test plays the server on the other end.
struct ClientFixture {
  std::shared_ptr<base::FdConn> server_end;
  std::unique_ptr<Client> client;

  ClientFixture() {
    auto pair = base::SocketPair();
    EXPECT_FALSE(pair.err);
    server_end = pair.b;
    client = std::make_unique<Client>(pair.a);
  }

  // Blocks until a whole request has come. The body is read only to leave the stream at the next
  // request.
  RequestHeader ReadRequest() {
    RequestHeader h;
    auto [hb, herr] = ReadPart(*server_end);
    EXPECT_FALSE(herr) << herr.Text();
    EXPECT_FALSE(Decode(hb, h));
    auto [body, berr] = ReadPart(*server_end);
    EXPECT_FALSE(berr) << berr.Text();
    return h;
  }

  // body must already be encoded. The Seq is the test's choice, so answers can go out of order or
  // to nobody.
  void Reply(const ResponseHeader& h, std::string_view body) {
    std::string msg;
    AppendPart(msg, Encode(h).value);
    AppendPart(msg, body);
    auto [n, err] = server_end->Write(msg.data(), msg.size());
    EXPECT_FALSE(err);
  }
};

// A call made on a thread of its own, to be waited for.
struct AsyncCall {
  base::Signal done;
  base::Error err;
  std::string reply;
  std::thread thread;

  AsyncCall(Client& client, std::string method, std::string arg) {
    // Started in the constructor body, once err and reply exist. done closes last, so both may be
    // read after the signal.
    thread = std::thread([this, &client, method, arg] {
      err = client.Call(method, arg, reply);
      done.Close();
    });
  }
  // The thread uses this object and the client by reference, so it must end before either is
  // destroyed.
  ~AsyncCall() { thread.join(); }
};

TEST(Client, MatchesRepliesBySeqWhateverTheirOrder) {
  ClientFixture fx;
  AsyncCall first(*fx.client, "S.First", "1");
  // Reading this request before starting the second call settles which header belongs to which
  // call.
  RequestHeader h1 = fx.ReadRequest();
  AsyncCall second(*fx.client, "S.Second", "2");
  RequestHeader h2 = fx.ReadRequest();
  EXPECT_EQ(h1.ServiceMethod, "S.First");
  EXPECT_NE(h1.Seq, h2.Seq);

  // An answer for nobody is skipped, then the second call is answered before the first.
  fx.Reply(ResponseHeader{"S.Other", 999, ""}, Unhex("6178"));
  fx.Reply(ResponseHeader{h2.ServiceMethod, h2.Seq, ""}, Unhex("6132"));
  ASSERT_TRUE(second.done.WaitFor(kLong));
  EXPECT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.reply, "2");
  EXPECT_FALSE(first.done.IsClosed());
  // If the second call was the one reading, it has woken the first to read on. A non-empty Error
  // wins and the body is dropped.
  fx.Reply(ResponseHeader{h1.ServiceMethod, h1.Seq, "boom"}, Unhex("f6"));
  ASSERT_TRUE(first.done.WaitFor(kLong));
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err.Text(), "boom");
  EXPECT_NE(first.err.As<ServerError>(), nullptr);
}

TEST(Client, ReplyThatDoesNotDecodeFailsOnlyThatCall) {
  ClientFixture fx;
  {
    AsyncCall call(*fx.client, "S.M", "x");
    RequestHeader h = fx.ReadRequest();
    // Both parts are framed correctly, so only the final Decode in Call fails and the stream stays
    // in step for the next call.
    fx.Reply(ResponseHeader{h.ServiceMethod, h.Seq, ""}, Unhex("01"));  // not a text
    ASSERT_TRUE(call.done.WaitFor(kLong));
    EXPECT_TRUE(call.err);
    EXPECT_EQ(call.err.As<ServerError>(), nullptr);
  }
  AsyncCall call(*fx.client, "S.M", "y");
  RequestHeader h = fx.ReadRequest();
  fx.Reply(ResponseHeader{h.ServiceMethod, h.Seq, ""}, Unhex("6179"));
  ASSERT_TRUE(call.done.WaitFor(kLong));
  EXPECT_FALSE(call.err);
  EXPECT_EQ(call.reply, "y");
}

TEST(Client, PendingCallsFailWhenTheStreamEnds) {
  struct Case {
    const char* name;
    std::string bytes;  // what the server side sends before ending its side
    const char* want;   // error text of the waiting calls
  };
  // An end between parts arrives as kEOF and is reported as unexpected EOF. The second case sends
  // a one-byte header holding the integer 1. In the third, the length 0x04000001 is 67108865, one
  // over the limit, and is refused with no payload sent.
  const Case kCases[] = {
      {"end of stream", "", "unexpected EOF"},
      {"undecodable header", Unhex("00000001 01 00000001 f6"),
       "rpc: cbor: expected map, got unsigned integer at byte 0"},
      {"over-long part", Unhex("04000001"), "rpc: message part longer than 67108864 bytes"},
  };
  for (const auto& c : kCases) {
    ClientFixture fx;
    AsyncCall a(*fx.client, "S.A", "a");
    AsyncCall b(*fx.client, "S.B", "b");
    // Both requests must be in before the stream ends: then both calls are registered, and
    // whichever one reads fails the other with the same error.
    fx.ReadRequest();
    fx.ReadRequest();
    auto [n, werr] = fx.server_end->Write(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(werr);
    fx.server_end->CloseWrite();
    ASSERT_TRUE(a.done.WaitFor(kLong)) << c.name;
    ASSERT_TRUE(b.done.WaitFor(kLong)) << c.name;
    EXPECT_EQ(a.err.Text(), c.want) << c.name;
    EXPECT_EQ(b.err.Text(), c.want) << c.name;
    // Later calls fail at once.
    std::string reply;
    EXPECT_EQ(fx.client->Call("S.C", std::string("c"), reply), kErrShutdown) << c.name;
  }
}

TEST(Client, CloseFailsWaitingCallsAndLaterOnes) {
  ClientFixture fx;
  AsyncCall call(*fx.client, "S.A", "a");
  fx.ReadRequest();
  // closing_ is set before the stream is closed, so the waiting call reports kErrShutdown whatever
  // error its read returned.
  EXPECT_FALSE(fx.client->Close());
  ASSERT_TRUE(call.done.WaitFor(kLong));
  EXPECT_EQ(call.err, kErrShutdown);
  std::string reply;
  EXPECT_EQ(fx.client->Call("S.B", std::string("b"), reply), kErrShutdown);
  EXPECT_FALSE(fx.client->Close()) << "a second Close is harmless";
  // The stream itself was closed.
  char byte;
  auto [n, err] = fx.server_end->Read(&byte, 1);
  EXPECT_EQ(err, base::kEOF);
}

TEST(Client, CallsNeedNoThreadOfTheClientsOwn) {
  // In a process that can start no thread, a client still works: its answer waits in the
  // socket before the call is made, and the calling thread reads it.
  pid_t pid = testing::ForkWithoutThreads([] {
    auto pair = base::SocketPair();
    if (pair.err) return 2;
    std::string answer;
    // A new client gives its first call Seq 0, so the matching answer can be written ahead.
    AppendPart(answer, Encode(ResponseHeader{"S.A", 0, ""}).value);
    AppendPart(answer, Encode(std::string("got a")).value);
    if (pair.b->Write(answer.data(), answer.size()).err) return 3;
    Client client(pair.a);
    std::string reply;
    base::Error err = client.Call("S.A", std::string("a"), reply);
    if (err) return 4;
    if (reply != "got a") return 5;
    if (client.Close()) return 6;
    // The client owns the stream and has closed it after its one request.
    RequestHeader h;
    auto [hb, herr] = ReadPart(*pair.b);
    if (herr || Decode(hb, h) || h.ServiceMethod != "S.A") return 7;
    auto [body, berr] = ReadPart(*pair.b);
    if (berr) return 8;
    char byte;
    if (pair.b->Read(&byte, 1).err != base::kEOF) return 9;
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::WaitChild(pid), 0) << "102: an exception left the child; 1000 + n: signal n";
}

TEST(Client, TalksToTheServer) {
  Server server;
  Service svc;
  svc.Method("Dispense", [](std::string& name, uint32_t& id) -> base::Error {
    if (name != "provider") return base::Errorf("unknown plugin type: {}", name);
    id = 1;
    return base::Error();
  });
  svc.Method("Quit", [](bool&, EmptyRecord&) { return base::Error(); });
  ASSERT_FALSE(server.Register("Dispenser", std::move(svc)));
  testing::ServedPair pair(server);
  Client client(pair.peer);
  uint32_t id = 0;
  EXPECT_FALSE(client.Call("Dispenser.Dispense", std::string("provider"), id));
  EXPECT_EQ(id, 1u);
  // The handler's error comes back as text and leaves the connection usable, as the next calls
  // show.
  base::Error err = client.Call("Dispenser.Dispense", std::string("resource"), id);
  EXPECT_EQ(err.Text(), "unknown plugin type: resource");
  EmptyRecord none;
  EXPECT_FALSE(client.Call("Dispenser.Quit", true, none));
  EXPECT_EQ(client.Call("Dispenser.Gone", true, none).Text(),
            "rpc: can't find method Dispenser.Gone");
  // Closing the client ends the stream, which lets the serving side return.
  client.Close();
  ASSERT_TRUE(pair.returned.WaitFor(kLong));
}

}  // namespace
}  // namespace rpc
