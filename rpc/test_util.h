#pragma once
// Helpers for the tests of this folder: hex text <-> bytes (byte vectors are written in
// hex) and a server serving one end of a socket pair on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/net.h"
#include "base/sync.h"
#include "rpc/server.h"

namespace rpc::testing {

inline std::string Unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Serves `server` on one end of a socket pair on its own thread; the test talks on the other
// end (`peer`). The destructor closes the peer and joins the serving thread.
class ServedPair {
 public:
  explicit ServedPair(rpc::Server& server) {
    auto pair = base::SocketPair();
    EXPECT_FALSE(pair.err) << pair.err.Text();
    served = pair.a;
    peer = pair.b;
    thread_ = std::thread([this, &server] {
      server.ServeConn(served);
      returned.Close();
    });
  }
  ServedPair(const ServedPair&) = delete;
  ServedPair& operator=(const ServedPair&) = delete;
  ~ServedPair() {
    peer->Close();
    thread_.join();
  }

  std::shared_ptr<base::FdConn> served;
  std::shared_ptr<base::FdConn> peer;
  base::Signal returned;  // closed when ServeConn has returned

 private:
  std::thread thread_;
};

}  // namespace rpc::testing
