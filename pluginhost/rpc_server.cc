#include "pluginhost/rpc_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
#include "pluginhost/mux_broker.h"
#include "pluginhost/peer_owner.h"
#include "rpc/server.h"
#include "skein/config.h"
#include "skein/session.h"

namespace pluginhost {

rpc::Service ControlService(RPCServer* server) {
  rpc::Service svc;
  svc.Method("Quit", [server](bool&, rpc::EmptyRecord&) {
    server->done();
    return base::Error();
  });
  return svc;
}

rpc::Service DispenserService(std::shared_ptr<MuxBroker> broker, const PluginSet* plugins) {
  rpc::Service svc;
  svc.Method("Dispense", [broker, plugins](std::string& name, uint32_t& id) -> base::Error {
    auto it = plugins->find(name);
    if (it == plugins->end() || !it->second) {
      return base::Errorf("unknown plugin type: {}", name);
    }
    auto [service, err] = it->second->Server(broker);
    if (err) return base::Error::New(err.Text());
    id = broker->NextId();
    // The reply must reach the host before it can dial the id, so the wait runs apart; it
    // holds no thread until the stream has come.
    auto shared = std::make_shared<rpc::Service>(std::move(service));
    broker->AcceptAsync(
        id, [shared](StreamPtr stream) { serve(std::move(stream), "Plugin", std::move(*shared)); },
        [name](base::Error aerr) {
          base::Log().TryPrintf("[ERR] tether: plugin dispense error: {}: {}", name, aerr);
        });
    return base::Error();
  });
  return svc;
}

namespace {

// Failures of accept that say the process or the machine is short of something for now (or
// that one connection went away before it was taken): the listener itself is fine, and a
// later accept may well succeed. base::TcpListener reports the failure as text only, made
// from the same errno text as here.
bool IsTransientAcceptError(const base::Error& err) {
  for (int errnum : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    if (err.Text() == "accept: " + base::ErrnoText(errnum)) return true;
  }
  return false;
}

}  // namespace

RPCServer::RPCServer(PluginSet plugins, std::shared_ptr<OutputPipe> stdout_pipe,
                     std::shared_ptr<OutputPipe> stderr_pipe, std::shared_ptr<base::Signal> done)
    : Plugins(std::move(plugins)),
      Stdout(std::move(stdout_pipe)),
      Stderr(std::move(stderr_pipe)),
      DoneCh(std::move(done)) {}

RPCServer::~RPCServer() { conns_.Wait(); }

void RPCServer::Accept(base::TcpListener& listener) {
  base::Duration backoff{};
  for (;;) {
    auto [accepted, err] = listener.Accept();
    std::shared_ptr<base::Conn> conn = std::move(accepted);
    if (err && IsTransientAcceptError(err)) {
      // The pending connection stays queued, so the listener is at once ready again: wait
      // before the next try instead of spinning, and say so once per episode.
      if (backoff == base::Duration{}) {
        base::Log().TryPrintf("[WARN] plugin: plugin server: {} (retrying)", err);
        backoff = kAcceptBackoffFirst;
      } else {
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
      }
      std::this_thread::sleep_for(backoff);
      continue;
    }
    if (err) {
      base::Log().TryPrintf("[ERR] plugin: plugin server: {}", err);
      // A listener left open with nobody accepting would let connections complete and then
      // hang; closed, they are refused.
      listener.Close();
      return;
    }
    backoff = base::Duration{};
    if (!Admit(*conn)) {
      conn->Close();
      continue;
    }
    if (base::Error gerr = conns_.Go([this, conn]() mutable { ServeConn(std::move(conn)); })) {
      base::Log().TryPrintf("[ERR] plugin: connection closed: {}", gerr);
      conn->Close();
    }
  }
}

bool RPCServer::Admit(const base::Conn& conn) {
  auto [local, lerr] = ParseTcpEndpoint(conn.LocalAddr());
  auto [peer, perr] = ParseTcpEndpoint(conn.RemoteAddr());
  base::Result<uid_t> owner{0, lerr ? lerr : perr};
  if (!owner.err) owner = PeerOwner(local, peer);
  // Its owner has closed it already: there is nobody to serve and nobody to tell.
  if (owner.err == kErrPeerGone) return false;
  if (owner.err) {
    refused_unknown_.Printf("[WARN] plugin: refused a connection: owner unknown: {}", owner.err);
    return false;
  }
  if (owner.value != geteuid() && owner.value != 0) {
    refused_stranger_.Printf("[WARN] plugin: refused a connection from uid {}", owner.value);
    return false;
  }
  return true;
}

void RPCServer::ServeConn(std::shared_ptr<base::Conn> conn) {
  // Without its wake-up the copy task of this connection could never be ended.
  auto stop = StopSignal::New();
  if (stop.err) {
    base::Log().TryPrintf("[ERR] plugin: connection closed: {}", stop.err);
    conn->Close();
    return;
  }
  std::unique_ptr<StopSignal> stop_copies = std::move(stop.value);

  auto [session, err] = skein::Server(conn, skein::DefaultConfig());
  if (err) {
    base::Log().TryPrintf("[ERR] plugin: error creating skein server: {}", err);
    conn->Close();
    return;
  }

  auto [control, cerr] = session->AcceptStream();
  if (cerr) {
    session->Close();
    if (cerr != base::kEOF) {
      base::Log().TryPrintf("[ERR] plugin: error accepting control connection: {}", cerr);
    }
    return;
  }

  std::shared_ptr<skein::Stream> outputs[2];
  for (int i = 0; i < 2; ++i) {
    auto [stream, serr] = session->AcceptStream();
    if (serr) {
      session->Close();
      base::Log().TryPrintf("[ERR] plugin: accepting stream {}: {}", i, serr);
      control->Close();
      return;
    }
    outputs[i] = std::move(stream);
  }

  // Both pipes are forwarded by one task; a connection costs one thread less that way.
  std::vector<CopyTask> copies;
  if (Stdout) copies.push_back({"stdout", outputs[0].get(), Stdout.get()});
  if (Stderr) copies.push_back({"stderr", outputs[1].get(), Stderr.get()});
  std::thread copy;
  if (!copies.empty()) {
    auto started = base::StartThread([&] { copyStreams(copies, *stop_copies); });
    if (started.err) {
      base::Log().TryPrintf("[ERR] plugin: connection closed: {}", started.err);
      session->Close();
      return;
    }
    copy = std::move(started.value);
  }
  auto end_copy = [&] {
    stop_copies->Stop();
    if (copy.joinable()) copy.join();
  };

  auto broker = std::make_shared<MuxBroker>(session);
  auto run = base::StartThread([&] { broker->Run(); });
  if (run.err) {
    base::Log().TryPrintf("[ERR] plugin: connection closed: {}", run.err);
    session->Close();
    end_copy();
    broker->Shutdown();
    return;
  }

  {
    rpc::Server server;
    server.Register("Control", ControlService(this));
    server.Register("Dispenser", DispenserService(broker, &Plugins));
    server.ServeConn(control);
  }

  // The connection lives on until the host closes it (dispensed objects may still be in use);
  // once it has, end everything that belongs to it.
  run.value.join();
  end_copy();
  broker->Shutdown();
  session->Close();
}

void RPCServer::done() {
  std::lock_guard<std::mutex> guard(lock);
  if (DoneCh) {
    DoneCh->Close();
    DoneCh.reset();
  }
}

}  // namespace pluginhost
