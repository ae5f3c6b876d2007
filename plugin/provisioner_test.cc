// The provisioner kind, its service and the host's stub, served in-process over a socket
// pair through the same connection server the plugin process uses.

#include <gtest/gtest.h>

#include <thread>

#include "base/net.h"
#include "plugin/host.h"
#include "plugin/plugin_kinds.h"
#include "plugin/serve.h"
#include "pluginhost/rpc_server.h"

namespace plugin {
namespace {

class RecordingOutput final : public core::UIOutput {
 public:
  void Output(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Prints the state's ID and two lines through the host; fails when the config says so.
class FakeProvisioner final : public core::ResourceProvisioner {
 public:
  core::ValidateResult Validate(const core::ResourceConfigPtr& config) override {
    core::ValidateResult r;
    r.warnings = {"careful"};
    if (config && config->Get("bad").found) r.errors = {base::Error::New("bad is not allowed")};
    return r;
  }
  base::Error Apply(const core::UIOutputPtr& output, const core::InstanceStatePtr& state,
                    const core::ResourceConfigPtr& config) override {
    output->Output("running on " + (state ? state->ID : std::string("nothing")));
    output->Output("");
    if (config && config->Get("fail").found) return base::Error::New("provisioning failed");
    return base::Error();
  }
  base::Error Stop() override { return base::Error::New("cannot stop"); }
};

class ProvisionerTest : public ::testing::Test {
 protected:
  void Serve(ProvisionerFunc f) {
    ServeOpts opts;
    opts.ProvisionerFunc = std::move(f);
    auto config = MakeServeConfig(opts);
    server_ = std::make_unique<pluginhost::RPCServer>(config.Plugins, nullptr, nullptr,
                                                      std::make_shared<base::Signal>());
    auto pair = base::SocketPair();
    ASSERT_FALSE(pair.err);
    host_end_ = pair.b;
    serving_ = std::thread([this, conn = pair.a] { server_->ServeConn(conn); });
    auto [h, err] = pluginhost::HostConnection::Open(host_end_, {});
    ASSERT_FALSE(err) << err.Text();
    host_ = std::move(h);
  }
  void TearDown() override {
    host_.reset();
    if (host_end_) host_end_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<pluginhost::RPCServer> server_;
  std::shared_ptr<base::FdConn> host_end_;
  std::thread serving_;
  std::unique_ptr<pluginhost::HostConnection> host_;
};

TEST_F(ProvisionerTest, RefusedWithoutAFactory) {
  Serve(nullptr);
  auto [prov, err] = DispenseProvisioner(*host_);
  EXPECT_EQ(prov, nullptr);
  EXPECT_EQ(err.Text(), kNoProvisionerText);
  // Nothing else on the connection is affected; the provider kind is there (its factory is
  // absent too here, which the dispense reports as its own error).
  auto [id, perr] = host_->DispenseId("provider");
  EXPECT_TRUE(perr);
}

TEST_F(ProvisionerTest, ServedThroughTheStub) {
  Serve([] { return std::make_shared<FakeProvisioner>(); });
  auto [prov, err] = DispenseProvisioner(*host_);
  ASSERT_FALSE(err) << err.Text();

  auto cfg = std::make_shared<core::ResourceConfig>();
  cfg->Config["bad"] = true;
  auto v = prov->Validate(cfg);
  EXPECT_EQ(v.warnings, std::vector<std::string>{"careful"});
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].Text(), "bad is not allowed");

  auto output = std::make_shared<RecordingOutput>();
  auto state = std::make_shared<core::InstanceState>();
  state->ID = "i-1";
  EXPECT_FALSE(prov->Apply(output, state, nullptr));
  // Each text is one call, answered before the next; an empty text arrives as empty.
  EXPECT_EQ(output->lines(), (std::vector<std::string>{"running on i-1", ""}));

  auto failing = std::make_shared<core::ResourceConfig>();
  failing->Config["fail"] = true;
  EXPECT_EQ(prov->Apply(output, nullptr, failing).Text(), "provisioning failed");
  EXPECT_EQ(prov->Stop().Text(), "cannot stop");

  // Failures of the calls themselves.
  prov->Close();
  EXPECT_EQ(prov->Validate(nullptr).errors.size(), 1u);
  EXPECT_TRUE(prov->Stop());
}

}  // namespace
}  // namespace plugin
