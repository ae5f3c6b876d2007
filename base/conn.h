#pragma once
// Conn: a bidirectional byte stream (a socket, a multiplexed stream). The RPC layer and the
// output forwarding work on any Conn.
//
// Read and Write may be called from different threads at once; Close may be called from any
// thread and wakes blocked readers and writers, which then fail.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// Returned by Read, with zero bytes, at the orderly end of the stream.
extern const Error kEOF;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most n bytes into buf, blocking until at least one byte is there. Returns the
  // count read, or 0 and an error (kEOF at the end of the stream).
  virtual Result<size_t> Read(void* buf, size_t n) = 0;

  // Writes all n bytes or fails; returns the count written before a failure.
  virtual Result<size_t> Write(const void* data, size_t n) = 0;

  // Ends the stream in both directions. Later calls do nothing and return success.
  virtual Error Close() = 0;

  // Text forms of the two ends, for log lines ("127.0.0.1:1234").
  virtual std::string LocalAddr() const { return ""; }
  virtual std::string RemoteAddr() const { return ""; }
};

// Reads exactly n bytes; a stream that ends early yields kErrUnexpectedEOF (or kEOF when it
// ended before the first byte).
extern const Error kErrUnexpectedEOF;
Error ReadFull(Conn& conn, void* buf, size_t n);

}  // namespace base

namespace base {

// Returned by a Read or Write that waited past its deadline (connections with deadlines).
extern const Error kErrTimeout;  // "i/o deadline reached"
// Returned by calls on a connection or listener after its Close.
extern const Error kErrClosed;  // "use of closed connection"

}  // namespace base
