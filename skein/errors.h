#pragma once
// The multiplexer's fixed errors. Each is one object made once; callers compare with ==.

#include "base/conn.h"
#include "base/error.h"

namespace skein {

extern const base::Error kErrInvalidVersion;          // "invalid protocol version"
extern const base::Error kErrInvalidMsgType;          // "invalid msg type"
extern const base::Error kErrSessionShutdown;         // "session shutdown"
extern const base::Error kErrStreamsExhausted;        // "streams exhausted"
extern const base::Error kErrDuplicateStream;         // "duplicate stream initiated"
extern const base::Error kErrRecvWindowExceeded;      // "recv window exceeded"
// "i/o deadline reached": the same object as the connections' own deadline error.
extern const base::Error& kErrTimeout;
extern const base::Error kErrStreamClosed;            // "stream closed"
extern const base::Error kErrUnexpectedFlag;          // "unexpected flag"
extern const base::Error kErrRemoteGoAway;            // "remote end is not accepting connections"
extern const base::Error kErrConnectionReset;         // "connection reset"
extern const base::Error kErrConnectionWriteTimeout;  // "connection write timeout"
extern const base::Error kErrKeepAliveTimeout;        // "keepalive timeout"
// A window update that would take a stream's send window past 2^32 - 1.
extern const base::Error kErrSendWindowOverflow;      // "send window overflow"

}  // namespace skein
