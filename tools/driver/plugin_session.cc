/*
 * Runs a provider plugin as a child process, gives access to its provider and reports how the
 * process ended if it dies. Starting launches the host, then dispenses the provider over the
 * host's connection; stopping goes the other way round. The plugin's output passes through one
 * shared tail writer, which forwards it and keeps the last lines for the death report. The free
 * functions choose the plugin's path and the destination of the program's own log.
 */
#include "tools/driver/plugin_session.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "plugin/host.h"

namespace driver {
namespace {

class DiscardWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// Counts finished lines; an unfinished last line is reported on top of these.
constexpr size_t kTailLines = 10;

}  // namespace

// Passes the plugin's log on and keeps its last lines, for the report of a plugin that died.
class PluginSession::LogTail final : public base::Writer {
 public:
  explicit LogTail(std::shared_ptr<base::Writer> next) : next_(std::move(next)) {}

  base::Error Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      partial_.append(data);
      // Writes may split lines anywhere: "ab\ncd" stores "ab" and keeps "cd" in partial_ until its
      // line feed arrives.
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        if (lines_.size() > kTailLines) lines_.pop_front();
      }
    }
    // Forwarded after the lock is released, so a slow destination does not hold up Text().
    return next_ ? next_->Write(data) : base::Error();
  }

  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& l : lines_) text += "  " + l + "\n";
    if (!partial_.empty()) text += "  " + partial_ + "\n";
    return text;
  }

 private:
  std::shared_ptr<base::Writer> next_;
  // Guards lines_ and partial_; next_ is set once, in the constructor.
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::string partial_;
};

base::Error PluginSession::Died() {
  if (!host_) return {};
  // A connection that has ended means a plugin that is ending: its exit may trail the last
  // bytes on the connection by a moment.
  const bool cut = host_->connection().session()->IsClosed();
  std::optional<int> status =
      host_->process().Wait(cut ? std::chrono::seconds(5) : base::Duration::zero());
  // No status means the process has not exited within the wait.
  if (!status) return {};
  // A negative status is a signal number: -9 gives "killed by signal 9 (KILL)".
  const std::string how = *status >= 0 ? fmt::format("exit status {}", *status)
                                       : fmt::format("killed by signal {} ({})", -*status,
                                                     sigabbrev_np(-*status) ? sigabbrev_np(-*status) : "?");
  const std::string tail = tail_->Text();
  return base::Errorf("the plugin {} ended ({}){}", path_, how,
                      tail.empty() ? std::string(", with nothing in its log")
                                   : "; the last lines of its log:\n" + tail);
}

// On an early error return the session's destructor runs Stop, so a plugin that launched but could
// not dispense its provider is ended too.
base::Result<std::unique_ptr<PluginSession>> PluginSession::Start(const PluginOptions& opts) {
  std::unique_ptr<PluginSession> s(new PluginSession());
  s->path_ = opts.path;
  s->tail_ = std::make_shared<LogTail>(opts.log);
  auto host_opts = plugin::HostOptionsFor(opts.path, 0, 0);
  host_opts.launch.env = opts.env;
  host_opts.launch.stderr_sink = s->tail_;
  host_opts.connect.stderr_sink = s->tail_;
  host_opts.connect.stdout_sink = s->tail_;
  auto [host, err] = pluginhost::HostClient::Launch(host_opts);
  if (err) return {nullptr, base::Errorf("starting the plugin {}: {}", opts.path, err.Text())};
  s->host_ = std::move(host);
  // Copied so that pid() still answers after Stop has released the host.
  s->pid_ = s->host_->process().pid();
  auto [stub, derr] = plugin::DispenseProvider(s->host_->connection());
  if (derr) return {nullptr, base::Errorf("dispensing the provider: {}", derr.Text())};
  s->provider_ = std::move(stub);
  return {std::move(s), {}};
}

PluginSession::~PluginSession() { Stop(); }

// The provider goes first because it works over the host's connection. A second call finds both
// pointers null and returns 0, so the destructor may follow an explicit Stop.
int PluginSession::Stop() {
  if (provider_) {
    provider_->Close();
    provider_.reset();
  }
  if (!host_) return 0;
  const int status = host_->Stop();
  host_.reset();
  return status;
}

std::string DefaultPluginPath() {
  std::error_code ec;
  // The link resolves to the real binary, so starting the program through a symlink still finds
  // the plugin beside that binary.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "logentries-plugin";
  return (self.parent_path() / "logentries-plugin").string();
}

base::Result<std::shared_ptr<base::Writer>> LogFromEnvironment() {
  const char* path = std::getenv("LE_HOST_LOG");
  if (!path || !*path) return {nullptr, {}};
  // The mode applies only when the file is created; close-on-exec keeps the descriptor out of
  // programs executed later.
  base::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return {nullptr, base::Errorf("LE_HOST_LOG: cannot open {}: {}", path, std::strerror(errno))};
  return {base::NewFdWriter(std::move(fd)), {}};
}

void RouteHostLog(std::shared_ptr<base::Writer> log) {
  if (!log) log = std::make_shared<DiscardWriter>();
  base::Log().SetOutput(log);
  base::SetStderr(log);
}

}  // namespace driver
