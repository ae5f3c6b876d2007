#pragma once
// bufferedReader: the session's 4096-byte read buffer over its connection. Reads that are at
// least a buffer long bypass the buffer and go straight into the caller's memory, so a data
// frame's body is copied once, into the stream's receive buffer. On a socket such a read is a
// scatter read that also fills the buffer with what follows (the next frame's header), so a
// stream of large frames costs one system call a frame.
//
// Used only by the session's receive thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/error.h"
#include "base/net.h"

namespace skein {

inline constexpr size_t kReadBufferSize = 4096;

class bufferedReader {
 public:
  // fd, when given, is conn itself, for scatter reads.
  bufferedReader(base::Conn& conn, base::FdConn* fd)
      : conn_(conn), fd_(fd), buf_(new uint8_t[kReadBufferSize]) {}
  bufferedReader(const bufferedReader&) = delete;
  bufferedReader& operator=(const bufferedReader&) = delete;

  // Exactly n bytes into dst: kEOF when the stream ended before the first byte,
  // base::kErrUnexpectedEOF when it ended after some.
  base::Error ReadFull(void* dst, size_t n);
  // Between one and n bytes into dst (n > 0), as many as the buffer or a single read of the
  // connection give; a read that goes straight to the connection does so only when n is at
  // least a buffer long. got is how many bytes of the same item came before, for the errors:
  // ReadFull's, as if these were its last bytes.
  base::Result<size_t> ReadSome(void* dst, size_t n, size_t got);
  // Up to n bytes into dst without waiting: the buffered ones, then what the connection
  // already has. 0 and no error when there are none; an error only with no byte taken (got as
  // for ReadSome). Only on a socket (CanReadNow); elsewhere it takes buffered bytes alone.
  base::Result<size_t> ReadNow(void* dst, size_t n, size_t got);
  bool CanReadNow() const { return fd_ != nullptr; }
  // Bytes read from the connection and not yet taken.
  size_t Buffered() const { return w_ - r_; }
  // Waits until ReadNow has a byte to give, or for the connection's error.
  base::Error WaitReadable();
  // Reads and drops exactly n bytes, with ReadFull's errors.
  base::Error Discard(size_t n);

 private:
  // Copies buffered bytes out; returns the count.
  size_t Take(uint8_t* dst, size_t n);
  base::Error Fill();
  // A scatter read of the socket (the buffer being empty): up to n bytes into dst, what
  // follows them into the buffer; the count is of dst's bytes. Waits for a byte only if wait.
  base::Result<size_t> ReadAround(uint8_t* dst, size_t n, bool wait);

  base::Conn& conn_;
  base::FdConn* const fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace skein
