/*
 * Forks children that spin to load the CPUs and keeps their pids for the destructor.
 */
#include "bench/support/busy_processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "bench/support/fail.h"

namespace bench {

BusyProcesses::BusyProcesses(int n) {
  const pid_t parent = ::getpid();
  for (int i = 0; i < n; i++) {
    pid_t pid = ::fork();
    if (pid < 0) Fail("fork for the load failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A parent that died before prctl ran would trigger no death signal, so the changed parent
      // pid is checked too.
      if (::getppid() != parent) ::_exit(0);  // the parent is gone already
      ::alarm(600);                            // a bound in any case
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
    pids_.push_back(pid);
  }
}

BusyProcesses::~BusyProcesses() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

}  // namespace bench
