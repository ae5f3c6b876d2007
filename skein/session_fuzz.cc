// Arbitrary bytes as the peer of a session: once of a server session, once of a client
// session that has a stream open and being read. Neither may crash, hang past its timeouts or
// hold more memory than the windows allow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/conn.h"
#include "base/io.h"
#include "skein/config.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace {

using namespace std::chrono_literals;

// Yields the input in chunks of changing size, then the end of the stream; drops writes.
class InputConn : public base::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  base::Result<size_t> Read(void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {0, base::kErrClosed};
    if (at_ == size_) return {0, base::kEOF};
    size_t k = std::min({n, size_ - at_, size_t{1} + (chunk_++ * 977) % 5000});
    std::memcpy(buf, data_ + at_, k);
    at_ += k;
    return {k, base::Error()};
  }
  base::Result<size_t> Write(const void*, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {0, base::kErrClosed};
    return {n, base::Error()};
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return base::Error();
  }

 private:
  std::mutex mu_;
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t chunk_ = 0;
  bool closed_ = false;
};

class Discard : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return base::Error(); }
};

std::shared_ptr<skein::Config> FuzzConfig() {
  auto config = std::make_shared<skein::Config>();
  config->EnableKeepAlive = false;
  config->ConnectionWriteTimeout = 50ms;
  config->AcceptBacklog = 16;
  config->LogOutput = std::make_shared<Discard>();
  return config;
}

void AsServer(const uint8_t* data, size_t size) {
  auto [s, err] = skein::Server(std::make_shared<InputConn>(data, size), FuzzConfig());
  if (err) __builtin_trap();
  // Accept a couple of streams so their acknowledgements and reads are exercised too.
  for (int i = 0; i < 2; i++) {
    auto [stream, aerr] = s->AcceptStream();
    if (aerr) break;
    char buf[512];
    stream->SetReadDeadline(base::Clock::now() + 5ms);
    stream->Read(buf, sizeof buf);
    stream->Write("reply", 5);
    stream->Close();
  }
  s->CloseSignal().Wait();
}

void AsClientReading(const uint8_t* data, size_t size) {
  auto [s, err] = skein::Client(std::make_shared<InputConn>(data, size), FuzzConfig());
  if (err) __builtin_trap();
  auto [stream, oerr] = s->OpenStream();
  std::thread reader;
  if (!oerr) {
    reader = std::thread([stream = stream] {
      char buf[1000];
      while (!stream->Read(buf, sizeof buf).err) {
      }
    });
  }
  s->CloseSignal().Wait();
  if (reader.joinable()) reader.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AsServer(data, size);
  AsClientReading(data, size);
  return 0;
}
