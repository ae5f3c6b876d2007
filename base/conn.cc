/*
 * Defines the end-of-stream error values and a loop that reads an exact count.
 */
#include "base/conn.h"

namespace base {

const Error kEOF = Error::New("EOF");
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

Error ReadFull(Conn& conn, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto [k, err] = conn.Read(p + got, n - got);
    // Counted before the error check, so bytes arriving together with kEOF make it
    // kErrUnexpectedEOF.
    got += k;
    if (err) {
      if (err == kEOF) return got == 0 ? kEOF : kErrUnexpectedEOF;
      return err;
    }
  }
  return Error();
}

}  // namespace base
