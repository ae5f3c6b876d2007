#pragma once
// BusyProcesses: spinning child processes that compete for the CPUs while benchmarks run, so
// that one command gives the figures of a loaded machine. Each child dies with this process
// (and after ten minutes in any case); the destructor kills and reaps them all.
//
// Start them before this process has threads of its own: fork copies only the calling thread.

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace bench {

class BusyProcesses {
 public:
  // Starts n children; a failed fork ends the program (see Fail).
  explicit BusyProcesses(int n);
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  ~BusyProcesses();

  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench
