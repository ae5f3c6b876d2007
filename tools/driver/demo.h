#pragma once
// The demonstration: with no setup at all, starts the API emulator in this process on a
// loopback port (plain HTTP), writes sample configurations into a temporary folder and runs
// the commands against the real plugin binary, step by step, each under a heading:
// plan, apply (a log set and two logs), plan again (no changes), an update (a log's
// retention and the log set's location), apply, a replacement (a log moved to a second log
// set), apply, destroy. After each step it checks the emulator's account.
//
// The temporary folder and the plugin processes are removed on every way out, interrupts
// included. Run from one thread.

#include <memory>
#include <string>

#include "base/io.h"

namespace driver {

struct DemoOptions {
  std::string plugin_path;                   // empty: the plugin beside this program
  std::shared_ptr<base::Writer> plugin_log;  // null: the file LE_HOST_LOG names, if any
};

// 0 when every step did what it should, 1 otherwise.
int RunDemo(const DemoOptions& opts, std::shared_ptr<base::Writer> out,
            std::shared_ptr<base::Writer> err);

}  // namespace driver
