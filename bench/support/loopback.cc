/*
 * Builds connected pairs in layers, from a TCP connection to a session on each end to a stream
 * through both sessions, then moves bytes over the result. Each builder uses the one below it and
 * plays both ends from the calling thread. The set-up, ping and bulk helpers hand their errors to
 * Check, while Echo takes an error as its signal to finish.
 */
#include "bench/support/loopback.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "bench/support/fail.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

class Discard final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

}  // namespace

TcpPair MakeTcpPair() {
  // Port 0 lets the kernel pick a free port, which Port() then gives to the dialer.
  auto l = base::TcpListener::Listen("127.0.0.1", 0);
  Check(l.err, "listen");
  // The kernel completes the handshake from the listen queue, so the dial can return before Accept
  // is called on this same thread.
  auto d = base::DialTcp("127.0.0.1", l.value->Port(), 10s);
  Check(d.err, "dial");
  auto a = l.value->Accept();
  Check(a.err, "accept");
  return {d.value, a.value};
}

std::shared_ptr<skein::Config> SessionConfig(uint32_t window) {
  auto c = skein::DefaultConfig();
  c->MaxStreamWindowSize = window;
  c->EnableKeepAlive = false;
  c->LogOutput = std::make_shared<Discard>();
  return c;
}

SkeinPair MakeSkeinPair(uint32_t window) {
  auto tcp = MakeTcpPair();
  auto c = skein::Client(tcp.dialed, SessionConfig(window));
  Check(c.err, "client session");
  auto s = skein::Server(tcp.accepted, SessionConfig(window));
  Check(s.err, "server session");
  return {c.value, s.value};
}

StreamPair OpenPair(const SkeinPair& p) {
  auto o = p.client->OpenStream();
  Check(o.err, "open stream");
  auto i = p.server->AcceptStream();
  Check(i.err, "accept stream");
  return {o.value, i.value};
}

StreamPair OpenIdlePair(const SkeinPair& p) {
  StreamPair s = OpenPair(p);
  char b = 'x';
  Check(s.out->Write(&b, 1).err, "write");
  Check(base::ReadFull(*s.in, &b, 1), "read");
  Check(s.in->Write(&b, 1).err, "write");
  Check(base::ReadFull(*s.out, &b, 1), "read");
  // Both bytes have been read by now, so neither one is still waiting in a buffer when the streams
  // shrink.
  s.in->Shrink();
  s.out->Shrink();
  return s;
}

void Echo(base::Conn& far) {
  char buf[kPingBytes];
  // A message cut short by the end of the connection also counts as an error here, so only whole
  // messages are echoed.
  while (!base::ReadFull(far, buf, kPingBytes)) {
    if (far.Write(buf, kPingBytes).err) break;
  }
}

void Ping(base::Conn& near) {
  char msg[kPingBytes] = {};
  Check(near.Write(msg, kPingBytes).err, "ping write");
  Check(base::ReadFull(near, msg, kPingBytes), "ping read");
}

void WriteAll(base::Conn& c, size_t total, size_t chunk) {
  std::vector<char> buf(chunk, 'b');
  // With total 150 and chunk 64 the writes are 64, 64 and 22 bytes; done ends at 192, which merely
  // stops the loop. chunk must be above zero, or done would never advance.
  for (size_t done = 0; done < total; done += chunk) {
    Check(c.Write(buf.data(), std::min(chunk, total - done)).err, "bulk write");
  }
}

void ReadAll(base::Conn& c, size_t total, size_t chunk) {
  std::vector<char> buf(chunk);
  for (size_t done = 0; done < total;) {
    // A read may return less than asked, so progress follows n. The cap at total - done leaves the
    // bytes of a later transfer unread.
    auto [n, err] = c.Read(buf.data(), std::min(chunk, total - done));
    Check(err, "bulk read");
    done += n;
  }
}

}  // namespace bench
