#include "rpc/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/net.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "rpc/test_util.h"

namespace rpc {
namespace {

// A part's item of exactly n bytes: a CBOR byte string whose head takes 9 bytes.
std::string ItemOfSize(size_t n) {
  std::string item = testing::Unhex("5b");
  const uint64_t len = n - 9;
  for (int shift = 56; shift >= 0; shift -= 8) item.push_back(static_cast<char>(len >> shift));
  item.resize(n, 'p');
  return item;
}

TEST(Framing, ReaderTakesAPartOfExactlyTheLimitAndRefusesOneByteMore) {
  struct Case {
    size_t announced;
    bool ok;
  };
  const Case kCases[] = {{kMaxPartSize, true}, {kMaxPartSize + 1, false}};
  for (const Case& c : kCases) {
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err);
    // The writer sends the announced length and, for an acceptable part, the whole item.
    std::thread writer([&] {
      const size_t n = c.announced;
      const char len[kPartLengthSize] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                         static_cast<char>(n >> 8), static_cast<char>(n)};
      std::string bytes(len, sizeof len);
      if (c.ok) bytes += ItemOfSize(n);
      (void)pair.b->Write(bytes.data(), bytes.size());
    });
    auto [item, err] = ReadPart(*pair.a);
    pair.a->Close();
    writer.join();
    if (c.ok) {
      EXPECT_FALSE(err) << c.announced << ": " << err.Text();
      EXPECT_EQ(item.size(), kMaxPartSize);
    } else {
      EXPECT_EQ(err, kErrPartTooLong) << c.announced << ": " << err.Text();
    }
  }
}

TEST(Framing, ArgumentsAndRepliesOfExactlyTheLimitTravelAndOneByteMoreIsRefused) {
  Server server;
  Service svc;
  // Answers with a reply item of the size the argument asks for.
  svc.Raw("Sized", [](std::string_view body) {
    uint64_t n = 0;
    CallOutcome out;
    if (base::Error err = Decode(body, n)) {
      out.error = err.Text();
    } else {
      out.body = ItemOfSize(static_cast<size_t>(n));
    }
    return out;
  });
  // Answers with the size of the argument it got.
  svc.Raw("Length", [](std::string_view body) {
    CallOutcome out;
    out.body = Encode(static_cast<uint64_t>(body.size())).value;
    return out;
  });
  ASSERT_FALSE(server.Register("Svc", std::move(svc)));
  testing::ServedPair pair(server);
  Client client(pair.peer);

  struct Case {
    const char* method;
    size_t size;  // of the argument sent (Length) or the reply asked for (Sized)
    const char* want_error;
  };
  const std::string over_reply =
      "rpc: reply of 67108865 bytes exceeds the limit of 67108864 bytes";
  const std::string over_arg =
      "rpc: argument of 67108865 bytes exceeds the limit of 67108864 bytes";
  const Case kCases[] = {
      {"Svc.Sized", kMaxPartSize, ""},
      {"Svc.Sized", kMaxPartSize + 1, over_reply.c_str()},
      {"Svc.Length", kMaxPartSize, ""},
      {"Svc.Length", kMaxPartSize + 1, over_arg.c_str()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    std::string arg = c.method == std::string("Svc.Sized") ? Encode(uint64_t{c.size}).value
                                                           : ItemOfSize(c.size);
    auto [reply, err] = client.CallRaw(c.method, arg);
    EXPECT_EQ(err.Text(), c.want_error);
    if (err) continue;
    if (c.method == std::string("Svc.Sized")) {
      EXPECT_EQ(reply.size(), c.size);
    } else {
      uint64_t got = 0;
      ASSERT_FALSE(Decode(reply, got));
      EXPECT_EQ(got, c.size);
    }
  }
  // The stream is still good after every case.
  auto [reply, err] = client.CallRaw("Svc.Length", Encode(uint64_t{1}).value);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace rpc
