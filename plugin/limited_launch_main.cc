// A launcher for tests that run a plugin under resource limits: it sets the limits named in
// its environment on itself, optionally becomes another user, and then executes the plugin
// in its own place (same process id, same standard streams, same environment). The limits
// are the child's own, so no test depends on the limits of the machine or of the test.
//
//   LIMITED_EXEC=<path>          the program to execute (required)
//   LIMITED_NOFILE=<soft>:<hard> RLIMIT_NOFILE
//   LIMITED_NPROC=<n>            RLIMIT_NPROC (soft and hard); counted per user, so it is
//                                only meaningful together with a user of its own:
//   LIMITED_UID=<uid>            the real and effective user (and group) to run as
//
// Any failure ends the launcher with status 127 and a line on standard error.

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "limited-launch: %s: %s\n", what, std::strerror(errno));
  std::_Exit(127);
}

bool ParseLimit(const char* text, rlim_t* soft, rlim_t* hard) {
  char* end = nullptr;
  errno = 0;
  unsigned long long s = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) return false;
  unsigned long long h = s;
  if (*end == ':') {
    const char* rest = end + 1;
    h = std::strtoull(rest, &end, 10);
    if (errno != 0 || end == rest) return false;
  }
  if (*end != '\0') return false;
  *soft = static_cast<rlim_t>(s);
  *hard = static_cast<rlim_t>(h);
  return true;
}

void SetLimit(const char* var, int resource) {
  const char* text = std::getenv(var);
  if (!text) return;
  rlimit lim{};
  if (!ParseLimit(text, &lim.rlim_cur, &lim.rlim_max)) {
    errno = EINVAL;
    Die(var);
  }
  if (setrlimit(resource, &lim) != 0) Die(var);
}

}  // namespace

int main() {
  const char* exec = std::getenv("LIMITED_EXEC");
  if (!exec) {
    errno = EINVAL;
    Die("LIMITED_EXEC");
  }
  SetLimit("LIMITED_NOFILE", RLIMIT_NOFILE);
  SetLimit("LIMITED_NPROC", RLIMIT_NPROC);
  if (const char* uid_text = std::getenv("LIMITED_UID")) {
    auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
    if (setgroups(0, nullptr) != 0) Die("setgroups");
    if (setgid(uid) != 0) Die("setgid");
    if (setuid(uid) != 0) Die("setuid");
  }
  char* argv[] = {const_cast<char*>(exec), nullptr};
  execv(exec, argv);
  Die(exec);
}
