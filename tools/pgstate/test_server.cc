#include "tools/pgstate/test_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace pgstate {
namespace {

namespace fs = std::filesystem;

// The newest installed server's binary folder.
std::string FindBinaries() {
  std::string best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && bin.string() > best) {
      best = bin.string();
    }
  }
  return best;
}

// Runs a program as the given user, its output into `log`; its exit status, or -1.
int RunAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::getuid() != uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

base::Result<std::unique_ptr<TestServer>> TestServer::Start(bool durable) {
  std::unique_ptr<TestServer> s(new TestServer);
  s->durable_ = durable;
  s->bin_ = FindBinaries();
  if (s->bin_.empty()) {
    return {nullptr, base::Error::New("no PostgreSQL server binaries under /usr/lib/postgresql")};
  }
  s->uid_ = ::getuid();
  s->gid_ = ::getgid();
  if (s->uid_ == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) pw = ::getpwnam("nobody");
    if (!pw) return {nullptr, base::Error::New("no unprivileged user to run PostgreSQL as")};
    s->uid_ = pw->pw_uid;
    s->gid_ = pw->pw_gid;
  }
  char tmpl[] = "/tmp/le-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) return {nullptr, base::Errorf("mkdtemp: {}", std::strerror(errno))};
  s->dir_ = tmpl;
  if (::chown(tmpl, s->uid_, s->gid_) != 0) {
    return {nullptr, base::Errorf("chown {}: {}", s->dir_, std::strerror(errno))};
  }
  const std::string log = s->dir_ + "/initdb.log";
  if (RunAs(s->uid_, s->gid_,
            {s->bin_ + "/initdb", "-D", s->dir_ + "/data", "-A", "trust", "-U", "le", "-E", "UTF8",
             "--locale=C", "--no-sync"},
            log) != 0) {
    return {nullptr, base::Errorf("initdb failed; see {}", log)};
  }
  if (auto err = s->Resume()) return {nullptr, err};
  return {std::move(s), {}};
}

base::Error TestServer::Ctl(const std::string& action) {
  std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-l",
                                   dir_ + "/server.log"};
  if (action == "start") {
    argv.push_back("-o");
    argv.push_back(
        fmt::format("-k {} -c listen_addresses={}", dir_, durable_ ? "" : " -c fsync=off"));
  } else {
    argv.insert(argv.end(), {"-m", "immediate"});
  }
  argv.push_back(action);
  if (RunAs(uid_, gid_, argv, dir_ + "/pg_ctl.log") != 0) {
    return base::Errorf("pg_ctl {} failed; see {}/server.log", action, dir_);
  }
  return {};
}

base::Error TestServer::Pause() {
  if (!running_) return {};
  running_ = false;
  return Ctl("stop");
}

base::Error TestServer::Resume() {
  if (running_) return {};
  if (auto err = Ctl("start")) return err;
  running_ = true;
  return {};
}

std::string TestServer::conninfo() const {
  return fmt::format("host={} dbname=postgres user=le", dir_);
}

TestServer::~TestServer() {
  (void)Pause();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace pgstate
