#pragma once
// Figures read from /proc/<pid>/status.

#include <sys/types.h>

namespace bench {

// The resident set (VmRSS) of a process in KiB, or -1 when it cannot be read.
long VmRssKiB(pid_t pid);

}  // namespace bench
