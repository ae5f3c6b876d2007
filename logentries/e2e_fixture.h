#pragma once
// Test support for the end-to-end tests: the real plugin binary started through the host side
// with the emulator as its API, its provider dispensed and configured over RPC. The helpers of
// ProviderTest then drive the plugin instead of an in-process provider.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logentries/test_fixture.h"
#include "plugin/host.h"
#include "pluginhost/capture_writer.h"
#include "pluginhost/host_client.h"

namespace logentries::testing {

class EndToEndTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    if (HasFatalFailure()) return;
    Launch({});
  }

  // Starts the plugin with the emulator's settings and `extra_env`, and dispenses its provider.
  void Launch(std::vector<std::string> extra_env) {
    auto opts = plugin::HostOptionsFor(LE_PLUGIN_PATH, 0, 0);
    opts.launch.env = {"LOGENTRIES_API_URL=" + emu_->url(),
                       std::string("LOGENTRIES_ACCOUNT_KEY=") + kAccountKey,
                       "LOGENTRIES_CA_FILE="};
    opts.launch.env.insert(opts.launch.env.end(), extra_env.begin(), extra_env.end());
    opts.launch.stderr_sink = log_;
    opts.connect.stderr_sink = log_;
    auto [host, err] = pluginhost::HostClient::Launch(opts);
    ASSERT_FALSE(err) << err.Text();
    host_ = std::move(host);
    auto [stub, derr] = plugin::DispenseProvider(host_->connection());
    ASSERT_FALSE(derr) << derr.Text();
    stub_ = stub;
    target_ = stub_.get();
  }

  void TearDown() override {
    target_ = nullptr;
    stub_.reset();
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << log_->Text();
    }
    // The plugin ends with _Exit, so a sanitizer report shows only in its log.
    EXPECT_EQ(log_->Text().find("Sanitizer"), std::string::npos) << log_->Text();
  }

  // Validates and configures the plugin's provider with the key from its environment.
  void Configure() {
    auto v = stub_->Validate(ConfigOf({}));
    ASSERT_TRUE(v.errors.empty()) << v.errors[0].Text();
    ASSERT_FALSE(stub_->Configure(ConfigOf({}))) << log_->Text();
  }

  std::shared_ptr<pluginhost::CaptureWriter> log_ = std::make_shared<pluginhost::CaptureWriter>();
  std::unique_ptr<pluginhost::HostClient> host_;
  std::shared_ptr<plugin::ResourceProvider> stub_;
};

}  // namespace logentries::testing
