#include "tools/driver/plugin_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/log.h"
#include "plugin/host.h"

namespace driver {
namespace {

class DiscardWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

}  // namespace

base::Result<std::unique_ptr<PluginSession>> PluginSession::Start(const PluginOptions& opts) {
  std::unique_ptr<PluginSession> s(new PluginSession());
  auto host_opts = plugin::HostOptionsFor(opts.path, 0, 0);
  host_opts.launch.env = opts.env;
  host_opts.launch.stderr_sink = opts.log;
  host_opts.connect.stderr_sink = opts.log;
  host_opts.connect.stdout_sink = opts.log;
  auto [host, err] = pluginhost::HostClient::Launch(host_opts);
  if (err) return {nullptr, base::Errorf("starting the plugin {}: {}", opts.path, err.Text())};
  s->host_ = std::move(host);
  s->pid_ = s->host_->process().pid();
  auto [stub, derr] = plugin::DispenseProvider(s->host_->connection());
  if (derr) return {nullptr, base::Errorf("dispensing the provider: {}", derr.Text())};
  s->provider_ = std::move(stub);
  return {std::move(s), {}};
}

PluginSession::~PluginSession() { Stop(); }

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
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "logentries-plugin";
  return (self.parent_path() / "logentries-plugin").string();
}

base::Result<std::shared_ptr<base::Writer>> LogFromEnvironment() {
  const char* path = std::getenv("LE_HOST_LOG");
  if (!path || !*path) return {nullptr, {}};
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
