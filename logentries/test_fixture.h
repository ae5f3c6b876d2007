#pragma once
// Test support: the provider over an in-process emulator on a loopback port, with helpers to
// plan and apply configurations, refresh and destroy instances, and read what the emulator
// received. Header-only, used by the *_test.cc files of this folder.
//
// EmulatorTest, the set-up every end-to-end test of the plugin starts from (this folder's, and
// le-host's in tools/driver): the emulator for an account, a temporary folder, and the
// environment that points the plugin at the emulator.

#include <gtest/gtest.h>

#include <any>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "leclient/client.h"
#include "logentries/provider.h"
#include "pluginhost/capture_writer.h"
#include "tools/emulator/emulator.h"

namespace logentries::testing {

inline constexpr char kAccountKey[] = "7c1e9b20-logentries-test-key";

inline std::shared_ptr<core::ResourceConfig> ConfigOf(core::Map m) {
  auto c = std::make_shared<core::ResourceConfig>();
  c->Raw = m;
  c->Config = std::move(m);
  return c;
}

inline core::InstanceInfoPtr InfoOf(const std::string& type) {
  auto info = std::make_shared<core::InstanceInfo>();
  info->Id = type + ".test";
  info->Type = type;
  return info;
}

// Sends the process log to a capture for the life of the object.
class LogCapture {
 public:
  LogCapture() : old_(base::Log().Output()) { base::Log().SetOutput(capture_); }
  ~LogCapture() { base::Log().SetOutput(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  int Count(std::string_view piece) const { return capture_->Count(piece); }

 private:
  std::shared_ptr<base::Writer> old_;
  std::shared_ptr<pluginhost::CaptureWriter> capture_ = std::make_shared<pluginhost::CaptureWriter>();
};

// The emulator for the account whose key the fixture is made with, started for each test;
// with a folder prefix ("le-host-e2e"), also a new temporary folder (/tmp/le-host-e2e-XXXXXX
// in dir_), removed with all it holds after the test.
class EmulatorTest : public ::testing::Test {
 protected:
  explicit EmulatorTest(std::string account_key, std::string folder_prefix = "")
      : account_key_(std::move(account_key)), folder_prefix_(std::move(folder_prefix)) {}

  void SetUp() override {
    emulator::Options o;
    o.account_key = account_key_;
    auto [emu, err] = emulator::Emulator::Start(o);
    ASSERT_FALSE(err) << err.Text();
    emu_ = std::move(emu);
    if (folder_prefix_.empty()) return;
    std::string pattern =
        (std::filesystem::temp_directory_path() / (folder_prefix_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The plugin's environment for the emulator: its URL, `account_key` as the key ("": none, so
  // that only a configured key counts), no CA file (the emulator speaks plain HTTP).
  std::vector<std::string> PluginEnv(const std::string& account_key) const {
    return {"LOGENTRIES_API_URL=" + emu_->url(), "LOGENTRIES_ACCOUNT_KEY=" + account_key,
            "LOGENTRIES_CA_FILE="};
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::string dir_;

 private:
  std::string account_key_, folder_prefix_;
};

// The provider, configured with a client for the emulator (as meta, without Configure).
class ProviderTest : public EmulatorTest {
 protected:
  ProviderTest() : EmulatorTest(kAccountKey) {}

  void SetUp() override {
    EmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    leclient::ClientOptions co;
    co.api_url = emu_->url();
    // A lagging service is waited for as often as in use, but briefly.
    co.read_back_waits.assign(4, std::chrono::milliseconds(1));
    client_ = leclient::NewClient(kAccountKey, co);
    provider_ = Provider();
    provider_->SetMeta(std::any(client_));
    target_ = provider_.get();
  }

  // Plans the configuration over the state and applies the plan; the new state.
  base::Result<core::InstanceStatePtr> ApplyConfig(const std::string& type,
                                                   core::InstanceStatePtr state, core::Map config) {
    auto info = InfoOf(type);
    auto [diff, err] = target_->Diff(info, state, ConfigOf(std::move(config)));
    if (err) return {nullptr, err};
    return target_->Apply(info, state, diff);
  }

  // ApplyConfig that must succeed and leave an instance.
  core::InstanceStatePtr MustApply(const std::string& type, core::InstanceStatePtr state,
                                   core::Map config) {
    auto [s, err] = ApplyConfig(type, std::move(state), std::move(config));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(s, nullptr);
    return s;
  }

  base::Result<core::InstanceStatePtr> Refresh(const std::string& type, core::InstanceStatePtr s) {
    return target_->Refresh(InfoOf(type), std::move(s));
  }

  base::Result<core::InstanceStatePtr> Destroy(const std::string& type, core::InstanceStatePtr s) {
    auto d = std::make_shared<core::InstanceDiff>();
    d->Destroy = true;
    return target_->Apply(InfoOf(type), std::move(s), d);
  }

  // Plans and runs the read of a data source.
  base::Result<core::InstanceStatePtr> ReadData(const std::string& type, core::Map config) {
    auto info = InfoOf(type);
    auto [diff, err] = target_->ReadDataDiff(info, ConfigOf(std::move(config)));
    if (err) return {nullptr, err};
    return target_->ReadDataApply(info, diff);
  }

  // A log in a new set, with its stored state, whose reads the emulator holds for ten minutes.
  core::InstanceStatePtr SlowToReadLog() {
    const std::string set = emu_->account().AddLogSet("apps", "dc-1");
    emulator::EmuLog log;
    log.name = "access";
    const std::string key = emu_->account().AddLog(set, log);
    emulator::Fault slow;
    slow.delay = std::chrono::minutes(10);
    emu_->SetFault("get_log", slow);
    auto s = std::make_shared<core::InstanceState>();
    s->ID = key;
    s->Attributes = {{"id", key}, {"logset_id", set}, {"name", "access"}};
    return s;
  }

  // The request kinds received, in order.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& r : emu_->Requests()) out.push_back(emulator::FieldValue(r.fields, "request"));
    return out;
  }

  // The forms of the received requests of one kind, in order.
  std::vector<emulator::Fields> Sent(const std::string& kind) const {
    std::vector<emulator::Fields> out;
    for (const auto& r : emu_->Requests()) {
      if (emulator::FieldValue(r.fields, "request") == kind) out.push_back(r.fields);
    }
    return out;
  }

  void Refuse(const std::string& kind, std::string reason) {
    emulator::Fault f;
    f.refuse = true;
    f.reason = std::move(reason);
    emu_->SetFault(kind, f);
  }

  void Answer(const std::string& kind, int status, std::string body) {
    emulator::Fault f;
    f.status = status;
    f.body = std::move(body);
    emu_->SetFault(kind, f);
  }

  std::shared_ptr<leclient::Client> client_;
  std::shared_ptr<schema::Provider> provider_;
  // Where the helpers send operations: the in-process provider unless a test points it at
  // another implementation (the host's stub of a plugin process).
  core::ResourceProvider* target_ = nullptr;
};

inline std::string Attr(const core::InstanceStatePtr& s, const std::string& key) {
  if (!s) return "<no state>";
  auto it = s->Attributes.find(key);
  return it == s->Attributes.end() ? "<unset>" : it->second;
}

}  // namespace logentries::testing
