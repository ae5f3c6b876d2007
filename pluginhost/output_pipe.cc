#include "pluginhost/output_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/log.h"

namespace pluginhost {

const base::Error kErrStopped = base::Error::New("output copy stopped");

base::Result<std::unique_ptr<StopSignal>> StopSignal::New() {
  base::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return {nullptr, base::Errorf("eventfd: {}", base::ErrnoText(errno))};
  return {std::unique_ptr<StopSignal>(new StopSignal(std::move(fd))), base::Error()};
}

void StopSignal::Stop() {
  uint64_t one = 1;
  // Only fails when the counter would overflow, which a few stops never reach.
  [[maybe_unused]] ssize_t n = write(fd_.get(), &one, sizeof one);
}

OutputPipe::OutputPipe(base::UniqueFd read_end) : fd_(std::move(read_end)) {
  int flags = fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

base::Result<size_t> OutputPipe::Read(void* buf, size_t n, const StopSignal& stop) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {0, base::Errorf("poll: {}", base::ErrnoText(errno))};
    }
    if (fds[1].revents != 0) return {0, kErrStopped};
    if (fds[0].revents == 0) continue;
    ssize_t got = read(fd_.get(), buf, n);
    if (got > 0) return {static_cast<size_t>(got), base::Error()};
    if (got == 0) return {0, base::kEOF};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {0, base::Errorf("read: {}", base::ErrnoText(errno))};
  }
}

void copyStream(const std::string& name, base::Conn& destination, OutputPipe& source,
                const StopSignal& stop) {
  char buf[32 * 1024];
  for (;;) {
    auto [n, err] = source.Read(buf, sizeof buf, stop);
    if (err == base::kEOF || err == kErrStopped) return;
    if (!err) err = destination.Write(buf, n).err;
    if (err) {
      base::Log().Printf("[ERR] plugin: stream copy '{}' error: {}", name, err);
      return;
    }
  }
}

}  // namespace pluginhost
