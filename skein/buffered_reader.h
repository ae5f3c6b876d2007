#pragma once
// bufferedReader: the session's 4096-byte read buffer over its connection. Reads that are at
// least a buffer long bypass the buffer and go straight into the caller's memory, so a data
// frame's body is copied once, into the stream's receive buffer.
//
// Used only by the session's receive thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/error.h"

namespace skein {

inline constexpr size_t kReadBufferSize = 4096;

class bufferedReader {
 public:
  explicit bufferedReader(base::Conn& conn) : conn_(conn), buf_(new uint8_t[kReadBufferSize]) {}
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
  // Reads and drops exactly n bytes, with ReadFull's errors.
  base::Error Discard(size_t n);

 private:
  // Copies buffered bytes out; returns the count.
  size_t Take(uint8_t* dst, size_t n);
  base::Error Fill();

  base::Conn& conn_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace skein
