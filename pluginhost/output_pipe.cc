/*
 * Moves bytes from non-blocking pipes to connections on the calling thread, which sleeps in poll
 * until a pipe is ready or a stop is requested. copyStreams rebuilds its poll set on every pass
 * from the tasks still live, reads one buffer from each ready source through TryRead, and writes
 * it to that task's destination. TryRead's two sentinel errors steer the loop: kErrNothingYet
 * sends it back to waiting and base::kEOF retires the task.
 */
#include "pluginhost/output_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/log.h"

namespace pluginhost {

const base::Error kErrNothingYet = base::Error::New("nothing to read yet");

base::Result<std::unique_ptr<StopSignal>> StopSignal::New() {
  base::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return {nullptr, base::Errorf("eventfd: {}", base::ErrnoText(errno))};
  return {std::unique_ptr<StopSignal>(new StopSignal(std::move(fd))), base::Error()};
}

// copyStreams polls the counter without reading it, so a copy that begins after this call still
// sees the stop and returns.
void StopSignal::Stop() {
  uint64_t one = 1;
  // Only fails when the counter would overflow, which a few stops never reach.
  [[maybe_unused]] ssize_t n = write(fd_.get(), &one, sizeof one);
}

OutputPipe::OutputPipe(base::UniqueFd read_end) : fd_(std::move(read_end)) {
  int flags = fcntl(fd_.get(), F_GETFL);
  // The flag belongs to the open file description, so duplicates of this descriptor become
  // non-blocking as well.
  if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

base::Result<size_t> OutputPipe::TryRead(void* buf, size_t n) {
  for (;;) {
    ssize_t got = read(fd_.get(), buf, n);
    if (got > 0) return {static_cast<size_t>(got), base::Error()};
    if (got == 0) return {0, base::kEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, kErrNothingYet};
    return {0, base::Errorf("read: {}", base::ErrnoText(errno))};
  }
}

void copyStreams(const std::vector<CopyTask>& tasks, const StopSignal& stop) {
  char buf[32 * 1024];
  std::vector<bool> live(tasks.size(), true);
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (;;) {
    fds.clear();
    which.clear();
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!live[i]) continue;
      fds.push_back({tasks[i].source->fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (which.empty()) return;
    // Goes last so that fds[k] and which[k] stay paired: with task 0 retired, fds[0] polls task 1
    // and which[0] is 1.
    fds.push_back({stop.fd(), POLLIN, 0});
    int r = poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::Errorf("poll: {}", base::ErrnoText(errno));
      for (size_t i : which) {
        base::Log().TryPrintf("[ERR] plugin: stream copy '{}' error: {}", tasks[i].name, err);
      }
      return;
    }
    if (fds.back().revents != 0) return;
    for (size_t k = 0; k < which.size(); ++k) {
      // Any bit counts, not just POLLIN: a closed pipe may report POLLHUP alone, and unless
      // TryRead then fetches the kEOF that retires the task, poll would return at once on every
      // pass.
      if (fds[k].revents == 0) continue;
      const CopyTask& task = tasks[which[k]];
      auto [n, err] = task.source->TryRead(buf, sizeof buf);
      if (err == kErrNothingYet) continue;
      if (err == base::kEOF) {
        live[which[k]] = false;
        continue;
      }
      if (!err) err = task.destination->Write(buf, n).err;
      if (err) {
        base::Log().TryPrintf("[ERR] plugin: stream copy '{}' error: {}", task.name, err);
        live[which[k]] = false;
      }
    }
  }
}

}  // namespace pluginhost
