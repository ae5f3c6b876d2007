/*
 * Defines the error objects that callers match with ==. A const object at namespace scope is
 * private to its source file by default; the extern declarations in errors.h are what let other
 * files link to these, so a new error needs a line in both places.
 */
#include "skein/errors.h"

namespace skein {

const base::Error kErrInvalidVersion = base::Error::New("invalid protocol version");
const base::Error kErrInvalidMsgType = base::Error::New("invalid msg type");
const base::Error kErrSessionShutdown = base::Error::New("session shutdown");
const base::Error kErrStreamsExhausted = base::Error::New("streams exhausted");
const base::Error kErrDuplicateStream = base::Error::New("duplicate stream initiated");
const base::Error kErrRecvWindowExceeded = base::Error::New("recv window exceeded");
// Bound to the connections' error instead of made with New, so a deadline error from a connection
// matches kErrTimeout without translation.
const base::Error& kErrTimeout = base::kErrTimeout;
const base::Error kErrStreamClosed = base::Error::New("stream closed");
const base::Error kErrUnexpectedFlag = base::Error::New("unexpected flag");
const base::Error kErrRemoteGoAway = base::Error::New("remote end is not accepting connections");
const base::Error kErrConnectionReset = base::Error::New("connection reset");
const base::Error kErrConnectionWriteTimeout = base::Error::New("connection write timeout");
const base::Error kErrKeepAliveTimeout = base::Error::New("keepalive timeout");
const base::Error kErrSendWindowOverflow = base::Error::New("send window overflow");

}  // namespace skein
