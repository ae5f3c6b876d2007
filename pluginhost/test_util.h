#pragma once
// Fixtures shared by this folder's tests: two multiplexer sessions over a socket pair, one
// per side, each with its broker running.

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "pluginhost/mux_broker.h"
#include "skein/session.h"

namespace pluginhost::testing {

struct BrokerSide {
  std::shared_ptr<skein::Session> session;
  std::shared_ptr<MuxBroker> broker;
  std::thread run;

  void Start(std::shared_ptr<skein::Session> s) {
    session = std::move(s);
    broker = std::make_shared<MuxBroker>(session);
    run = std::thread([b = broker] { b->Run(); });
  }
  void Stop() {
    if (session) session->Close();
    if (run.joinable()) run.join();
    if (broker) broker->Shutdown();
  }
  ~BrokerSide() { Stop(); }
};

struct BrokerPair {
  BrokerSide plugin;  // the server side of the session
  BrokerSide host;    // the client side

  // Without plugin_broker the plugin side's session has no broker loop, so a test can play
  // the broker's peer by hand on it.
  explicit BrokerPair(bool plugin_broker = true) {
    auto pair = base::SocketPair();
    EXPECT_FALSE(pair.err) << pair.err.Text();
    auto [server, serr] = skein::Server(pair.a);
    EXPECT_FALSE(serr) << serr.Text();
    auto [client, cerr] = skein::Client(pair.b);
    EXPECT_FALSE(cerr) << cerr.Text();
    if (plugin_broker) {
      plugin.Start(server);
    } else {
      plugin.session = server;
    }
    host.Start(client);
  }
};

}  // namespace pluginhost::testing
