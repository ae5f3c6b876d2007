#pragma once
// OutputPipe: the read end of one of the pipes that receive the program's own standard output
// and standard error after the handshake, and copyStream, which forwards it onto a stream.
//
// The read end is shared by every connection being served: several copy tasks may read it at
// once, and each chunk goes to whichever reads it first. It is non-blocking, so a reader that
// loses the race goes back to waiting instead of sticking in read().
//
// StopSignal lets the owner of a connection end its copy tasks once the connection has gone:
// without it a copy task would sit in its wait until the program next printed something.
// Both classes may be used from any thread.

#include <memory>
#include <string>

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

  // Reads at most n bytes, waiting until some arrive, the pipe ends (kEOF) or stop is set
  // (kErrStopped).
  base::Result<size_t> Read(void* buf, size_t n, const StopSignal& stop);

 private:
  base::UniqueFd fd_;
};

// Read returns this once the StopSignal is set.
extern const base::Error kErrStopped;

// Copies from source to destination until the source ends, a write fails, or stop is set. A
// failure other than the end of the pipe or the stop is logged with `name`.
void copyStream(const std::string& name, base::Conn& destination, OutputPipe& source,
                const StopSignal& stop);

}  // namespace pluginhost
