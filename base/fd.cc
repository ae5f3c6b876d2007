#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (old >= 0 && old != fd) ::close(old);
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {Pipe{}, Errorf("pipe: {}", ErrnoText(errno))};
  }
  return {Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])}, Error()};
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return text;
}

}  // namespace base
