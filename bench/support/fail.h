#pragma once
// Ending a benchmark program on a failed step: a figure measured past a failure would be
// wrong, so the program stops with the reason on standard error and exit status 1.

#include <string>

#include "base/error.h"

namespace bench {

// Prints "<program>: <what>" on standard error and exits with status 1.
[[noreturn]] void Fail(const std::string& what);

// Fails with "<what>: <error text>" when err is set.
void Check(const base::Error& err, const char* what);

}  // namespace bench
