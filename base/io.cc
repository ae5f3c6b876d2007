/*
 * Writes bytes to descriptors and holds the process-wide output and error writers. Callers copy a
 * shared pointer under a lock and write after releasing it, so a swap neither waits for a write in
 * progress nor destroys the writer in use. The following writer stores no target and looks up the
 * current one on each call.
 */
#include "base/io.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace base {
namespace {

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, UniqueFd owned) : fd_(fd), owned_(std::move(owned)) {}

  Error Write(std::string_view data) override {
    // Holding the lock across the whole loop keeps one Write's bytes together even when the
    // descriptor takes them in pieces.
    std::lock_guard<std::mutex> lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // A descriptor someone else made non-blocking: wait for room instead of failing.
          pollfd p{fd_, POLLOUT, 0};
          // Waits without a time limit. If the descriptor has failed meanwhile, the repeated write
          // reports it.
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return Errorf("write: {}", ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

 private:
  std::mutex mu_;
  const int fd_;
  // Empty when the caller keeps ownership; otherwise closes the descriptor along with the writer.
  UniqueFd owned_;
};

class CurrentStderrWriter final : public Writer {
 public:
  // This writer must not itself be installed with SetStderr, or the call would recurse without
  // end.
  Error Write(std::string_view data) override { return Stderr()->Write(data); }
};

struct ProgramWriters {
  std::mutex mu;
  std::shared_ptr<Writer> out = NewFdWriter(1);
  std::shared_ptr<Writer> err = NewFdWriter(2);
};

ProgramWriters& Writers() {
  // Never destroyed: threads may still log while the process exits.
  static auto* writers = new ProgramWriters;
  return *writers;
}

}  // namespace

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd, UniqueFd()); }

std::shared_ptr<Writer> NewFdWriter(UniqueFd fd) {
  // Taken before ownership moves on, after which fd would hold -1.
  int raw = fd.get();
  return std::make_shared<FdWriter>(raw, std::move(fd));
}

std::shared_ptr<Writer> Stdout() {
  auto& w = Writers();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.out;
}

std::shared_ptr<Writer> Stderr() {
  auto& w = Writers();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.err;
}

void SetStdout(std::shared_ptr<Writer> out) {
  auto& w = Writers();
  // Declared before the lock and so destroyed after it: if this was the last reference, the old
  // writer is torn down without mu held.
  std::shared_ptr<Writer> old;
  std::lock_guard<std::mutex> lock(w.mu);
  old = std::exchange(w.out, std::move(out));
}

void SetStderr(std::shared_ptr<Writer> err) {
  auto& w = Writers();
  std::shared_ptr<Writer> old;
  std::lock_guard<std::mutex> lock(w.mu);
  old = std::exchange(w.err, std::move(err));
}

std::shared_ptr<Writer> CurrentStderr() {
  static auto* writer = new std::shared_ptr<Writer>(std::make_shared<CurrentStderrWriter>());
  return *writer;
}

}  // namespace base
