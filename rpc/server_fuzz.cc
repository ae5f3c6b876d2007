// Feeds arbitrary bytes to a server's read loop over a socket pair: serving must end (the
// bytes end with the stream), without a crash, and every call it started must be over when
// ServeConn returns.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "rpc/records.h"
#include "rpc/server.h"

namespace {

std::atomic<int> running{0};

rpc::Server& TheServer() {
  static rpc::Server* server = [] {
    auto* s = new rpc::Server();
    rpc::Service svc;
    svc.Method("Echo", [](std::string& in, std::string& out) {
      ++running;
      out = in;
      --running;
      return base::Error();
    });
    svc.Method("Apply", [](std::shared_ptr<core::InstanceDiff>& in,
                           std::shared_ptr<core::InstanceState>& out) {
      ++running;
      out = core::MergeDiff(nullptr, in);
      --running;
      return base::Error();
    });
    svc.Method("Fail", [](rpc::Empty&, rpc::EmptyRecord&) {
      return base::Error::New("failed");
    });
    s->Register("Plugin", std::move(svc));
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pair = base::SocketPair();
  if (pair.err) std::abort();
  // The peer drains responses so that the server never blocks on a full socket.
  std::thread drain([conn = pair.b] {
    char buf[4096];
    while (!conn->Read(buf, sizeof buf).err) {
    }
  });
  std::thread serve([conn = pair.a] { TheServer().ServeConn(conn); });
  (void)pair.b->Write(data, size);  // fails once the server has ended serving; that is fine
  pair.b->CloseWrite();
  serve.join();
  if (running.load() != 0) std::abort();  // a call outlived ServeConn
  drain.join();
  pair.b->Close();
  return 0;
}
