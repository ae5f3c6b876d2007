#pragma once
// The fixture of le-host's in-process end-to-end tests: the emulator and a temporary folder
// (logentries::testing::EmulatorTest), and options that run le-host's commands with the real
// plugin (LE_PLUGIN_PATH) against the emulator, the account key coming only from the
// configuration. Each run's output is kept for the test to look at.

#include <functional>
#include <memory>
#include <string>

#include "logentries/test_fixture.h"
#include "pluginhost/capture_writer.h"
#include "tools/driver/commands.h"
#include "tools/driver/output.h"

namespace driver {

class LeHostTest : public logentries::testing::EmulatorTest {
 protected:
  LeHostTest(std::string account_key, std::string folder_prefix)
      : EmulatorTest(std::move(account_key), std::move(folder_prefix)) {}

  void SetUp() override {
    EmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    opts_.plugin_path = LE_PLUGIN_PATH;
    opts_.plugin_log = plugin_log_;
    opts_.auto_approve = true;
    // The key comes from the configuration; the environment's must not stand in for it.
    opts_.plugin_env = PluginEnv("");
  }

  // Runs a command; its exit status, with its output in out_ (errors in err_).
  int Run(Command c) {
    return Capture([&](Output& output) { return RunCommand(c, opts_, output); });
  }

  // Runs `run` with an output of its own; its exit status. What it printed goes to out_ and
  // err_, and is added to all_output_.
  int Capture(const std::function<int(Output&)>& run) {
    auto out = std::make_shared<pluginhost::CaptureWriter>();
    auto err = std::make_shared<pluginhost::CaptureWriter>();
    Output output(out, err);
    const int status = run(output);
    out_ = out->Text();
    err_ = err->Text();
    all_output_ += out_ + err_;
    return status;
  }

  CommandOptions opts_;
  std::shared_ptr<pluginhost::CaptureWriter> plugin_log_ =
      std::make_shared<pluginhost::CaptureWriter>();
  std::string out_, err_, all_output_;
};

}  // namespace driver
