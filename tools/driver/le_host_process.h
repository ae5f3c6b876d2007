#pragma once
// le-host run as a program for the end-to-end tests: in a process group of its own, its output
// into a file. Everything the child needs is made before the fork, so between fork and exec it
// makes only calls that are safe in a copy of a threaded process (a test process has the
// emulator's threads: one of them may hold the allocator's lock at the fork). Also the tests'
// reading of a whole file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace driver {

// The whole of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LeHostProcess {
 public:
  // env's NAME=value entries are added to this process's environment, replacing the same
  // names.
  LeHostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& output)
      : output_(output) {
    std::vector<std::string> argv_s = {LE_HOST_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& add : env) {
        size_t eq = add.find('=');
        replaced |= eq != std::string::npos && entry.compare(0, eq + 1, add, 0, eq + 1) == 0;
      }
      if (!replaced) env_s.push_back(std::move(entry));
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ > 0) ::setpgid(pid_, pid_);
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  LeHostProcess(const LeHostProcess&) = delete;
  LeHostProcess& operator=(const LeHostProcess&) = delete;
  ~LeHostProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(output_); }
  // The exit status (128 + signal when it was killed).
  int Wait() {
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace driver
