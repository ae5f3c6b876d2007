#include "tools/driver/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "tools/driver/config.h"
#include "tools/driver/engine.h"
#include "tools/driver/interrupts.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/state_file.h"

namespace driver {
namespace {

constexpr char kAccountKeyEnv[] = "LOGENTRIES_ACCOUNT_KEY";

void AddSecrets(const Config& config, const CommandOptions& opts, Output& out) {
  if (auto it = config.provider.find("account_key");
      it != config.provider.end() && it->second.IsString()) {
    out.AddSecret(it->second.AsString());
  }
  if (const char* key = std::getenv(kAccountKeyEnv)) out.AddSecret(key);
  const std::string prefix = std::string(kAccountKeyEnv) + "=";
  for (const std::string& e : opts.plugin_env) {
    if (e.rfind(prefix, 0) == 0) out.AddSecret(e.substr(prefix.size()));
  }
}

// Commands that write the state hold an exclusive lock on "<state>.lock" for their whole
// run, so two runs never interleave their saves. (The state file itself is replaced by
// rename on every save, so a lock on it would not hold.)
base::Result<base::UniqueFd> LockState(const std::string& state_path) {
  const std::string path = state_path + ".lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return {{}, base::Errorf("cannot open the lock file {}: {}", path, std::strerror(errno))};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return {{}, base::Errorf("the state file {} is in use by another le-host run", state_path)};
    }
    return {{}, base::Errorf("cannot lock {}: {}", path, std::strerror(errno))};
  }
  return {std::move(fd), {}};
}

int Fail(Output& out, const base::Error& err) {
  out.PrintError(err.Text());
  return 1;
}

int Run(Command command, Engine& engine, const Config& config, StateFile& state,
        const SaveFunc& save, Output& out) {
  if (auto err = engine.Prepare(config)) return Fail(out, err);
  if (command == Command::kRefresh) {
    if (auto err = engine.Refresh(state, save)) return Fail(out, err);
    return 0;
  }
  auto [plan, perr] = command == Command::kDestroy ? engine.MakeDestroyPlan(state)
                                                   : engine.MakePlan(config, state);
  if (perr) return Fail(out, perr);
  out.Print(RenderPlan(plan.changes));
  if (command == Command::kPlan) return 0;

  out.Print("\n");
  Counts done;
  if (auto err = engine.Apply(config, plan, state, save, done)) return Fail(out, err);
  out.Print(command == Command::kDestroy
                ? fmt::format("\nDeleted: {}.\n", done.destroyed)
                : "\n" + ApplySummary(done) + "\n");
  return 0;
}

}  // namespace

std::string DefaultStatePath(const std::string& config_path) {
  const std::filesystem::path config(config_path);
  return (config.parent_path() / (config.stem().string() + ".state.json")).string();
}

int RunCommand(Command command, const CommandOptions& opts, Output& out) {
  if (command == Command::kImport) {
    return Fail(out, base::Errorf("import is not available in this build of le-host"));
  }
  auto [config, cerr] = LoadConfig(opts.config_path);
  if (cerr) return Fail(out, cerr);
  AddSecrets(config, opts, out);
  const std::string state_path =
      opts.state_path.empty() ? DefaultStatePath(opts.config_path) : opts.state_path;
  base::UniqueFd lock;
  if (command != Command::kPlan) {
    auto [fd, lerr] = LockState(state_path);
    if (lerr) return Fail(out, lerr);
    lock = std::move(fd);
  }
  auto [state, serr] = LoadState(state_path);
  if (serr) return Fail(out, serr);

  PluginOptions popts;
  popts.path = opts.plugin_path.empty() ? DefaultPluginPath() : opts.plugin_path;
  popts.env = opts.plugin_env;
  popts.log = opts.plugin_log;
  if (!popts.log) {
    auto [log, lerr] = LogFromEnvironment();
    if (lerr) return Fail(out, lerr);
    popts.log = std::move(log);
  }
  auto [session, err] = PluginSession::Start(popts);
  if (err) return Fail(out, err);

  Engine engine(session->provider(), out);
  const pid_t pid = session->pid();
  int status;
  {
    InterruptScope scope([&engine] { engine.Interrupt(); }, [pid] { ::kill(pid, SIGKILL); });
    if (InterruptRequested()) engine.Interrupt();  // the signal came before the scope
    status = Run(command, engine, config, state,
                 [&state_path](StateFile& s) { return SaveState(state_path, s); }, out);
  }
  session->Stop();
  return status;
}

}  // namespace driver
