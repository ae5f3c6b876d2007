#pragma once
// Figures read from /proc/<pid>/status and the status of its threads.

#include <sys/types.h>

namespace bench {

// The resident set (VmRSS) of a process in KiB, or -1 when it cannot be read.
long VmRssKiB(pid_t pid);

// The context switches, voluntary and not, of the threads a process has now, or -1 when it
// cannot be read. A thread that has ended no longer counts.
long ContextSwitches(pid_t pid);

}  // namespace bench
