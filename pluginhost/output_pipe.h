#pragma once
// OutputPipe: the read end of one of the pipes that receive the program's own standard output
// and standard error after the handshake, and copyStreams, which forwards such pipes onto
// streams (one thread per connection for both pipes).
//
// The read end is shared by every connection being served: several copy tasks may read it at
// once, and each chunk goes to whichever reads it first. It is non-blocking, so a reader that
// loses the race goes back to waiting instead of sticking in read().
//
// StopSignal lets the owner of a connection end its copy task once the connection has gone:
// without it the task would sit in its wait until the program next printed something.
// Both classes may be used from any thread.

#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "base/fd.h"

namespace pluginhost {

// A wake-up that stays set once set (an eventfd).
class StopSignal {
 public:
  // Fails when no eventfd can be made (out of descriptors).
  static base::Result<std::unique_ptr<StopSignal>> New();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop();
  int fd() const { return fd_.get(); }

 private:
  explicit StopSignal(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
};

class OutputPipe {
 public:
  explicit OutputPipe(base::UniqueFd read_end);
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Reads at most n bytes without waiting: kErrNothingYet when there are none (another
  // reader may have taken them), kEOF once the pipe has ended.
  base::Result<size_t> TryRead(void* buf, size_t n);
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

extern const base::Error kErrNothingYet;

// One pipe to forward: its name in log lines ("stdout", "stderr"), where it goes, where from.
struct CopyTask {
  std::string name;
  base::Conn* destination;
  OutputPipe* source;
};

// Copies each task's source to its destination until every source has ended or its
// destination has failed, or until stop is set. A failure other than the end of a pipe ends
// that task alone and is logged with its name.
void copyStreams(const std::vector<CopyTask>& tasks, const StopSignal& stop);

}  // namespace pluginhost
