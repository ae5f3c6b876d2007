#pragma once
// The threads and open descriptors of a running process, counted in /proc: what the tests and
// benchmarks that watch a plugin process read.

#include <dirent.h>
#include <sys/types.h>

#include <string>

namespace plugin::testing {

// The entries of /proc/<pid>/<dir> ("task": its threads, "fd": its descriptors), or -1 when
// they cannot be read.
inline int ProcEntries(pid_t pid, const char* dir) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/" + dir).c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

inline int ThreadsOf(pid_t pid) { return ProcEntries(pid, "task"); }

struct Counts {
  int threads = 0;
  int fds = 0;
  bool operator<=(const Counts& o) const { return threads <= o.threads && fds <= o.fds; }
};

inline Counts CountsOf(pid_t pid) { return {ThreadsOf(pid), ProcEntries(pid, "fd")}; }

}  // namespace plugin::testing
