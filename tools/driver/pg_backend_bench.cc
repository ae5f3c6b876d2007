// The PostgreSQL state backend against the state file, in one run on one machine:
//
//   apply   300 logs in 3 log sets, each run over a fresh emulator account, in-process through
//           the real plugin; the median of a few runs of each backend, alternated
//   plan    a plan with no changes, each from a new le-host process (what a user's command
//           costs, start-up included); the median of 50 runs of each backend
//
// Run from the build's bin folder (the plugin and le-host are found beside this program).
// Flags: --apply-runs N (default 3), --plan-runs N (default 50), --logs N (default 300).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pluginhost/capture_writer.h"
#include "tools/driver/commands.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/state_store.h"
#include "tools/emulator/emulator.h"
#include "tools/pgstate/test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "bench-key-of-the-backend-comparison";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pg_backend_bench: %s\n", what.c_str());
  std::exit(1);
}

void WriteConfig(const std::string& path, int logs) {
  std::ostringstream c;
  c << R"({"provider": {"account_key": ")" << kKey << R"("}, "resource": {"logentries_logset": {)";
  for (int s = 0; s < 3; ++s) c << (s ? "," : "") << "\"s" << s << R"(": {"name": "set-)" << s << "\"}";
  c << R"(}, "logentries_log": {)";
  for (int i = 0; i < logs; ++i) {
    c << (i ? "," : "") << "\"l" << i << R"(": {"logset_id": "${logentries_logset.s)" << i % 3
      << R"(.id}", "name": "log-)" << i << "\"}";
  }
  c << "}}}";
  std::ofstream(path) << c.str();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::unique_ptr<emulator::Emulator> StartEmulator() {
  emulator::Options o;
  o.account_key = kKey;
  auto [emu, err] = emulator::Emulator::Start(o);
  if (err) Die(err.Text());
  return std::move(emu);
}

// One apply of the whole configuration over an empty account; seconds.
double TimeApply(const std::string& config, const std::string& backend, const std::string& name) {
  auto emu = StartEmulator();
  driver::CommandOptions opts;
  opts.config_path = config;
  opts.backend = backend;
  opts.state_name = name;
  opts.auto_approve = true;
  opts.plugin_env = {"LOGENTRIES_API_URL=" + emu->url(), "LOGENTRIES_ACCOUNT_KEY=",
                     "LOGENTRIES_CA_FILE="};
  auto out = std::make_shared<pluginhost::CaptureWriter>();
  auto err = std::make_shared<pluginhost::CaptureWriter>();
  driver::Output output(out, err);
  const auto start = Clock::now();
  if (driver::RunCommand(driver::Command::kApply, opts, output) != 0) Die("apply: " + err->Text());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One `le-host plan` as a new process; seconds.
double TimePlanProcess(const std::string& le_host, const std::string& config,
                       const std::string& backend, const std::string& url) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("LOGENTRIES_API_URL", url.c_str(), 1);
    if (backend.empty()) {
      ::unsetenv("LE_HOST_BACKEND");
    } else {
      ::setenv("LE_HOST_BACKEND", backend.c_str(), 1);
    }
    ::execl(le_host.c_str(), le_host.c_str(), "plan", "--detailed-exitcode", "--config",
            config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(fmt::format("plan did not report an unchanged state (status {})", status));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int apply_runs = 3, plan_runs = 50, logs = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--apply-runs") apply_runs = value;
    if (flag == "--plan-runs") plan_runs = value;
    if (flag == "--logs") logs = value;
  }
  driver::RouteHostLog(nullptr);  // the host side's log lines are not this program's output
  auto [server, serr] = pgstate::TestServer::Start(/*durable=*/true);
  if (serr) Die(serr.Text());
  const std::string backend = "postgresql://le@/postgres?host=" + server->dir();
  // The state file beside the configuration, on the same file system as the database's files.
  char tmpl[] = "/tmp/le-pg-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp failed");
  const std::string dir = tmpl;
  const std::string config = dir + "/bench.json";
  WriteConfig(config, logs);

  std::vector<double> file_apply, pg_apply;
  for (int r = 0; r < apply_runs; ++r) {
    fs::remove(driver::DefaultStatePath(config));
    file_apply.push_back(TimeApply(config, "", ""));
    pg_apply.push_back(TimeApply(config, backend, fmt::format("apply-{}", r)));
  }

  // Both backends now hold an applied state for one account: plan against it.
  auto emu = StartEmulator();
  fs::remove(driver::DefaultStatePath(config));
  driver::CommandOptions opts;
  opts.config_path = config;
  opts.auto_approve = true;
  opts.plugin_env = {"LOGENTRIES_API_URL=" + emu->url()};
  auto sink = std::make_shared<pluginhost::CaptureWriter>();
  driver::Output quiet(sink, sink);
  if (driver::RunCommand(driver::Command::kApply, opts, quiet) != 0) Die("apply: " + sink->Text());
  opts.backend = backend;
  opts.state_name = "bench";  // what le-host names the state of bench.json
  if (driver::RunStateCommand(true, driver::DefaultStatePath(config), opts, quiet) != 0) {
    Die("push: " + sink->Text());
  }
  const std::string le_host = (fs::path(driver::DefaultPluginPath()).parent_path() / "le-host").string();
  ::setenv("LOGENTRIES_ACCOUNT_KEY", kKey, 1);
  std::vector<double> file_plan, pg_plan;
  for (int r = 0; r < plan_runs; ++r) {
    file_plan.push_back(TimePlanProcess(le_host, config, "", emu->url()));
    pg_plan.push_back(TimePlanProcess(le_host, config, backend, emu->url()));
  }
  fs::remove_all(dir);

  const double fa = Median(file_apply), pa = Median(pg_apply);
  std::printf("| figure | state file | PostgreSQL | ratio |\n| --- | --- | --- | --- |\n");
  std::printf("| apply of %d logs, median of %d (s) | %.3f | %.3f | %.2f |\n", logs, apply_runs,
              fa, pa, pa / fa);
  const double fp = Median(file_plan), pp = Median(pg_plan);
  std::printf("| plan with no changes, new process, median of %d (ms) | %.1f | %.1f | %.2f |\n",
              plan_runs, fp * 1e3, pp * 1e3, pp / fp);
  return 0;
}
