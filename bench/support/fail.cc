/*
 * Prints the reason after the program's short name, then leaves through std::exit, so static
 * destructors still run.
 */
#include "bench/support/fail.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

void Check(const base::Error& err, const char* what) {
  if (err) Fail(std::string(what) + ": " + err.Text());
}

}  // namespace bench
