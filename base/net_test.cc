#include "base/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kGenerous = seconds(30);

struct Pair {
  std::shared_ptr<FdConn> a;
  std::shared_ptr<FdConn> b;
};

Pair MustSocketPair() {
  auto [a, b, err] = SocketPair();
  EXPECT_FALSE(err) << err.Text();
  return {a, b};
}

std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  Error err = ReadFull(c, s.data(), n);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// A connected TCP pair over the loopback: the dialled end and the accepted end.
struct TcpPair {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<FdConn> client;
  std::shared_ptr<FdConn> server;
};

TcpPair MustTcpPair() {
  TcpPair p;
  auto [l, err] = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_FALSE(err) << err.Text();
  if (!l) return p;
  p.listener = std::move(l);
  auto [client, derr] = DialTcp("127.0.0.1", p.listener->Port(), kGenerous);
  EXPECT_FALSE(derr) << derr.Text();
  auto [server, aerr] = p.listener->Accept();
  EXPECT_FALSE(aerr) << aerr.Text();
  p.client = client;
  p.server = server;
  return p;
}

TEST(FdConnTest, CarriesBytesBothWays) {
  auto [a, b] = MustSocketPair();
  auto [n, err] = a->Write("hello", 5);
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadN(*b, 5), "hello");
  EXPECT_FALSE(b->Write("back", 4).err);
  EXPECT_EQ(ReadN(*a, 4), "back");
  char c;
  EXPECT_EQ(a->Read(&c, 0).value, 0u);  // an empty read neither blocks nor fails
}

TEST(FdConnTest, LargeWritesArriveWholeAndInOrder) {
  auto [a, b] = MustSocketPair();
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 11));
  std::thread writer([&, a = a] {
    auto [n, err] = a->Write(data.data(), data.size());
    EXPECT_EQ(n, data.size());
    EXPECT_FALSE(err) << err.Text();
    a->Close();
  });
  std::string got;
  char buf[100000];
  for (;;) {
    auto [n, err] = b->Read(buf, sizeof buf);
    got.append(buf, n);
    if (err) {
      EXPECT_EQ(err, kEOF);
      break;
    }
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST(FdConnTest, CloseEndsThePeerAndFailsLaterCalls) {
  auto [a, b] = MustSocketPair();
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close());  // a second Close is harmless
  char c;
  EXPECT_EQ(b->Read(&c, 1).err, kEOF);
  EXPECT_EQ(a->Read(&c, 1).err, kErrClosed);
  EXPECT_EQ(a->Write("x", 1).err, kErrClosed);
}

TEST(FdConnTest, CloseOrANewDeadlineWakesABlockedRead) {
  struct Case {
    const char* name;
    std::function<void(FdConn&)> interrupt;
    Error want;
  };
  const Case kCases[] = {
      {"Close", [](FdConn& c) { c.Close(); }, kErrClosed},
      {"SetReadDeadline", [](FdConn& c) { c.SetReadDeadline(Clock::now()); }, kErrTimeout},
      {"SetDeadline", [](FdConn& c) { c.SetDeadline(Clock::now() - seconds(1)); }, kErrTimeout},
  };
  for (const Case& c : kCases) {
    auto [a, b] = MustSocketPair();
    Signal done;
    Error got;
    std::thread reader([&, a = a] {
      char ch;
      got = a->Read(&ch, 1).err;
      done.Close();
    });
    EXPECT_FALSE(done.WaitFor(milliseconds(20))) << c.name;  // nothing to read yet
    c.interrupt(*a);
    EXPECT_TRUE(done.WaitFor(kGenerous)) << c.name;
    reader.join();
    EXPECT_EQ(got.Text(), c.want.Text()) << c.name;
  }
}

TEST(FdConnTest, CloseWakesABlockedWrite) {
  auto [a, b] = MustSocketPair();
  std::string big(16 << 20, 'x');  // more than the socket buffers hold
  Signal done;
  Result<size_t> got;
  std::thread writer([&, a = a] {
    got = a->Write(big.data(), big.size());
    done.Close();
  });
  EXPECT_FALSE(done.WaitFor(milliseconds(20)));
  a->Close();
  ASSERT_TRUE(done.WaitFor(kGenerous));
  writer.join();
  EXPECT_EQ(got.err, kErrClosed);
  EXPECT_LT(got.value, big.size());
}

TEST(FdConnTest, ReadDeadlineTimesOutAndCanBeLifted) {
  auto [a, b] = MustSocketPair();
  char c;
  a->SetReadDeadline(Clock::now() - seconds(1));
  EXPECT_EQ(a->Read(&c, 1).err, kErrTimeout);  // a passed deadline fails at once

  TimePoint before = Clock::now();
  a->SetReadDeadline(before + milliseconds(50));
  EXPECT_EQ(a->Read(&c, 1).err, kErrTimeout);
  EXPECT_GE(Clock::now(), before + milliseconds(50));

  // The connection stays usable after a time-out.
  a->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(b->Write("z", 1).err);
  auto [n, err] = a->Read(&c, 1);
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(err);
  EXPECT_EQ(c, 'z');
}

TEST(FdConnTest, DataAlreadyThereBeatsAPassedDeadline) {
  auto [a, b] = MustSocketPair();
  ASSERT_FALSE(b->Write("q", 1).err);
  a->SetReadDeadline(Clock::now() - seconds(1));
  char c = 0;
  auto [n, err] = a->Read(&c, 1);
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(err);
}

TEST(FdConnTest, WriteDeadlineBoundsAStalledWrite) {
  auto [a, b] = MustSocketPair();
  std::string big(16 << 20, 'x');
  a->SetWriteDeadline(Clock::now() + milliseconds(50));
  auto [n, err] = a->Write(big.data(), big.size());
  EXPECT_EQ(err, kErrTimeout);
  EXPECT_LT(n, big.size());
  a->SetDeadline(std::nullopt);
  // The peer drains what was written; the writer can go on.
  std::thread drain([&, b = b, n = n] { ReadN(*b, n + 3); });
  EXPECT_FALSE(a->Write("end", 3).err);
  drain.join();
}

// Sum of the lengths the entries still hold after a gather write advanced them.
size_t LeftIn(const std::vector<iovec>& iov) {
  size_t left = 0;
  for (const iovec& v : iov) left += v.iov_len;
  return left;
}

TEST(FdConnTest, GatherWritesSendThePiecesInOrderAndAdvanceTheEntries) {
  auto [a, b] = MustSocketPair();
  // More entries than one system call takes, empty ones among them, and pieces larger than the
  // socket buffers, so that writes end part way into an entry.
  std::vector<std::string> pieces;
  for (int i = 0; i < 1500; ++i) {
    if (i % 300 == 150) {
      std::string big(1 << 20, '\0');
      for (size_t j = 0; j < big.size(); ++j) big[j] = static_cast<char>('a' + (i + j / 4096) % 26);
      pieces.push_back(std::move(big));
    } else {
      pieces.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    }
  }
  std::vector<iovec> iov;
  std::string want;
  for (std::string& p : pieces) {
    iov.push_back({p.data(), p.size()});
    want += p;
  }
  std::string got;
  std::thread reader([&, b = b] { got = ReadN(*b, want.size()); });
  auto [n, err] = a->Writev(iov.data(), static_cast<int>(iov.size()), std::nullopt);
  reader.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(LeftIn(iov), 0u);
}

TEST(FdConnTest, GatherWriteStopsAtItsDeadlineOrAClose) {
  struct Case {
    const char* name;
    bool closeMeanwhile;  // else the deadline has passed before the call
    Error want;
  };
  for (const Case& c : {Case{"passed deadline", false, kErrTimeout},
                        Case{"closed while waiting", true, kErrClosed}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MustSocketPair();
    std::string first(8 << 20, 'x'), second(8 << 20, 'y');  // more than the buffers hold
    std::vector<iovec> iov = {{first.data(), first.size()}, {second.data(), second.size()}};
    std::optional<TimePoint> deadline;
    if (!c.closeMeanwhile) deadline = Clock::now() - seconds(1);
    Signal done;
    Result<size_t> res;
    std::thread writer([&, a = a] {
      res = a->Writev(iov.data(), 2, deadline);
      done.Close();
    });
    if (c.closeMeanwhile) {
      EXPECT_FALSE(done.WaitFor(milliseconds(20)));
      a->Close();
    }
    ASSERT_TRUE(done.WaitFor(kGenerous));
    writer.join();
    EXPECT_EQ(res.err, c.want);
    // What fitted went out without waiting; the entries hold exactly the rest.
    EXPECT_GT(res.value, 0u);
    EXPECT_LT(res.value, first.size() + second.size());
    EXPECT_EQ(LeftIn(iov), first.size() + second.size() - res.value);
    if (!c.closeMeanwhile) {
      std::string arrived = ReadN(*b, res.value);
      EXPECT_EQ(arrived, (first + second).substr(0, res.value));
    }
  }
}

// A scatter read fills the entries in order; the one that does not wait gives what is there
// (nothing, without an error, when nothing is), and both report the end of the stream.
TEST(FdConnTest, ScatterReadsFillTheEntriesInOrder) {
  auto [a, b] = MustSocketPair();
  char x[3], y[5];
  iovec iov[] = {{x, 0}, {x, sizeof x}, {y, sizeof y}};

  auto [none, nerr] = b->ReadvNow(iov, 3);
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(nerr) << nerr.Text();

  ASSERT_FALSE(a->Write("abcdef", 6).err);
  auto [n, err] = b->Readv(iov, 3);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(n, 6u);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 3), "abcdef");

  ASSERT_FALSE(a->Write("0123456789", 10).err);
  auto [m, merr] = b->ReadvNow(iov, 3);
  ASSERT_FALSE(merr) << merr.Text();
  ASSERT_EQ(m, 8u);  // as much as the entries hold; the rest stays for the next read
  EXPECT_EQ(std::string(x, 3) + std::string(y, 5), "01234567");
  EXPECT_EQ(ReadN(*b, 2), "89");

  a->Close();
  ASSERT_FALSE(b->WaitReadable());  // the end of the stream is something to read
  EXPECT_EQ(b->ReadvNow(iov, 3).err, kEOF);
  EXPECT_EQ(b->Readv(iov, 3).err, kEOF);
}

// A connection that watches before it sleeps still reads data that comes at once or later,
// and still ends a read at its deadline or a close.
TEST(FdConnTest, AReadWatchKeepsReadsWaitingForDataDeadlinesAndClose) {
  struct Case {
    const char* name;
    int writeAfterMs;  // -1: no write
    int deadlineMs;    // 0: none
    bool close;
    Error want;
  };
  const Case cases[] = {
      {"data at once", 0, 0, false, Error()},
      {"data after the watch", 5, 0, false, Error()},
      {"deadline", -1, 5, false, kErrTimeout},
      {"close", -1, 0, true, kErrClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MustSocketPair();
    b->SetReadWatch(std::chrono::microseconds(50));
    if (c.deadlineMs > 0) b->SetReadDeadline(Clock::now() + milliseconds(c.deadlineMs));
    Signal done;
    Result<size_t> res;
    char buf[8];
    size_t got = 0;
    std::thread reader([&, b = b] {
      // Three writes: the watches that find nothing, and the reads after them.
      while (got < 3) {
        res = b->Read(buf, sizeof buf);
        got += res.value;
        if (res.err || c.writeAfterMs < 0) break;
      }
      done.Close();
    });
    if (c.writeAfterMs >= 0) {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(milliseconds(c.writeAfterMs));
        ASSERT_FALSE(a->Write("x", 1).err);
      }
    }
    if (c.close) {
      EXPECT_FALSE(done.WaitFor(milliseconds(5)));
      b->Close();
    }
    EXPECT_TRUE(done.WaitFor(kGenerous));
    reader.join();
    EXPECT_EQ(res.err, c.want);
    if (!c.want) {
      EXPECT_EQ(got, 3u);
    }
  }
}

TEST(FdConnTest, ConcurrentUseAndCloseAreSafe) {
  // Readers, writers and Close racing on many connections; under the thread sanitizer this
  // shows that the descriptor is never used after it is released.
  for (int round = 0; round < 50; ++round) {
    auto [a, b] = MustSocketPair();
    std::thread reader([a = a] {
      char buf[256];
      while (!a->Read(buf, sizeof buf).err) {
      }
    });
    std::thread writer([a = a] {
      std::string chunk(1024, 'w');
      while (!a->Write(chunk.data(), chunk.size()).err) {
      }
    });
    std::thread peer([b = b] {
      char buf[4096];
      for (int i = 0; i < 4 && !b->Read(buf, sizeof buf).err; ++i) {
      }
      b->Write("r", 1);
    });
    peer.join();
    a->Close();
    reader.join();
    writer.join();
  }
}

TEST(TcpTest, ListenDialAcceptAndAddresses) {
  auto p = MustTcpPair();
  ASSERT_TRUE(p.listener && p.client && p.server);
  int port = p.listener->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(p.listener->Addr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->LocalAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.client->LocalAddr().rfind("127.0.0.1:", 0), 0u);

  EXPECT_FALSE(p.client->Write("ping", 4).err);
  EXPECT_EQ(ReadN(*p.server, 4), "ping");
  EXPECT_FALSE(p.server->CloseWrite());
  char c;
  EXPECT_EQ(p.client->Read(&c, 1).err, kEOF);
  EXPECT_FALSE(p.client->Write("pong", 4).err);  // the other direction still works
  EXPECT_EQ(ReadN(*p.server, 4), "pong");
}

TEST(TcpTest, EchoesLargeStreamsWhileReadingAndWritingAtOnce) {
  // Both ends read and write at the same time; concurrent Writes on one end stay whole.
  auto p = MustTcpPair();
  ASSERT_TRUE(p.client && p.server);
  constexpr int kWriters = 4;
  constexpr size_t kChunk = 100003;
  constexpr int kChunksEach = 20;
  std::thread echo([server = p.server] {
    std::vector<char> buf(70000);
    for (;;) {
      auto [n, err] = server->Read(buf.data(), buf.size());
      if (n > 0) {
        ASSERT_FALSE(server->Write(buf.data(), n).err);
      }
      if (err) {
        EXPECT_EQ(err, kEOF);
        break;
      }
    }
    server->CloseWrite();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([client = p.client, w] {
      std::string chunk(kChunk, static_cast<char>('a' + w));
      for (int i = 0; i < kChunksEach; ++i) {
        ASSERT_FALSE(client->Write(chunk.data(), chunk.size()).err);
      }
    });
  }
  std::string got;
  std::thread reader([&, client = p.client] {
    std::vector<char> buf(50000);
    for (;;) {
      auto [n, err] = client->Read(buf.data(), buf.size());
      got.append(buf.data(), n);
      if (err) {
        EXPECT_EQ(err, kEOF);
        break;
      }
    }
  });
  for (auto& t : writers) t.join();
  EXPECT_FALSE(p.client->CloseWrite());
  echo.join();
  reader.join();
  ASSERT_EQ(got.size(), kWriters * kChunksEach * kChunk);
  std::vector<int> per_writer(kWriters, 0);
  for (size_t at = 0; at < got.size(); at += kChunk) {
    char c = got[at];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kWriters) << at;
    auto begin = got.begin() + static_cast<std::ptrdiff_t>(at);
    ASSERT_EQ(static_cast<size_t>(std::count(begin, begin + kChunk, c)), kChunk) << at;
    ++per_writer[static_cast<size_t>(c - 'a')];
  }
  for (int n : per_writer) EXPECT_EQ(n, kChunksEach);
}

TEST(TcpTest, ListenFailsOnATakenPortOrBadAddress) {
  auto [l, err] = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err) << err.Text();
  auto [again, err2] = TcpListener::Listen("127.0.0.1", l->Port());
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(err2.Text(), "listen tcp 127.0.0.1:" + std::to_string(l->Port()) +
                             ": Address already in use");
  EXPECT_TRUE(TcpListener::Listen("localhost", 0).err);  // numeric addresses only
  EXPECT_TRUE(TcpListener::Listen("127.0.0.1", 70000).err);
}

TEST(TcpTest, CloseWakesABlockedAccept) {
  auto [l, err] = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err) << err.Text();
  std::vector<Error> got(2);
  std::vector<std::thread> acceptors;
  for (int i = 0; i < 2; ++i) {
    acceptors.emplace_back([&got, i, listener = l.get()] {
      got[static_cast<size_t>(i)] = listener->Accept().err;
    });
  }
  // Most likely both are blocked by now; the outcome must be the same if not.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(l->Close());
  for (auto& t : acceptors) t.join();
  EXPECT_EQ(got[0], kErrClosed);
  EXPECT_EQ(got[1], kErrClosed);
  EXPECT_EQ(l->Accept().err, kErrClosed);
  EXPECT_FALSE(l->Close());
}

TEST(TcpTest, DialFailsWhenNobodyListens) {
  int port;
  {
    auto [l, err] = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(err) << err.Text();
    port = l->Port();
  }
  auto [conn, err] = DialTcp("127.0.0.1", port, kGenerous);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(err.Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_TRUE(DialTcp("127.0.0.1", -1, kGenerous).err);
}

}  // namespace
}  // namespace base
