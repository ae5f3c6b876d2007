#pragma once
// Writers: destinations for bytes (a descriptor, a pipe, a test buffer), and the program's own
// standard output and standard error writers, which plugin serving switches to pipes after
// the handshake.
//
// Every Writer may be called from any thread; one Write call's bytes are never interleaved
// with another's on the same writer.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
};

// A writer on a descriptor that the caller keeps open for the writer's lifetime. Writes all
// bytes, retrying after interruptions and partial writes.
std::shared_ptr<Writer> NewFdWriter(int fd);
// A writer that owns its descriptor (for example the write end of a pipe) and closes it
// when the last reference goes.
std::shared_ptr<Writer> NewFdWriter(UniqueFd fd);

// The program's own output writers; initially descriptors 1 and 2. Swapping is thread-safe:
// a caller holding the previous writer may keep using it.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();
void SetStdout(std::shared_ptr<Writer> w);
void SetStderr(std::shared_ptr<Writer> w);

// A writer that sends each Write to whatever Stderr() is at that moment, for components that
// keep a writer but must follow a later switch.
std::shared_ptr<Writer> CurrentStderr();

}  // namespace base
