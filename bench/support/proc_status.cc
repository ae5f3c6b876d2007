/*
 * Scans the text files under /proc line by line for fields known by their prefix, keeping no state
 * between calls.
 */
#include "bench/support/proc_status.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

long VmRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The 6 skips "VmRSS:"; strtol passes over the padding and stops at the unit, so "VmRSS:  5120
    // kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long ContextSwitches(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  long total = 0;
  for (const auto& task : tasks) {
    // If the thread has ended since it was listed, the open fails, getline stops at once and
    // nothing is added.
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        // Matching only at position 0 matters: the shorter key also occurs inside a "nonvoluntary"
        // line, which would otherwise count twice.
        if (line.rfind(key, 0) == 0) total += std::strtol(line.c_str() + key.size(), nullptr, 10);
      }
    }
  }
  return total;
}

}  // namespace bench
