/*
 * Reads come from the buffered bytes between r_ and w_ first, and go to the connection only when
 * those run out. ReadFull loops over ReadSome, while Discard loops over Fill and drops bytes
 * through Take. Fill and ReadAround both reset r_ and w_, so calling either with bytes still
 * buffered would lose them.
 */
#include "skein/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace skein {

namespace {

// The error for a stream that ended (or failed) after got of the wanted bytes.
base::Error ShortRead(size_t got, base::Error err) {
  // A read that gave no bytes and no error counts as the end of the stream.
  if (!err) err = base::kEOF;
  if (got > 0 && err == base::kEOF) return base::kErrUnexpectedEOF;
  return err;
}

}  // namespace

size_t bufferedReader::Take(uint8_t* dst, size_t n) {
  size_t k = std::min(n, w_ - r_);
  if (dst != nullptr) std::memcpy(dst, buf_.get() + r_, k);
  r_ += k;
  return k;
}

base::Error bufferedReader::Fill() {
  r_ = w_ = 0;
  auto [k, err] = conn_.Read(buf_.get(), kReadBufferSize);
  w_ = k;
  return k > 0 ? base::Error() : ShortRead(0, err);
}

base::Result<size_t> bufferedReader::ReadSome(void* dst, size_t n, size_t got) {
  auto* p = static_cast<uint8_t*>(dst);
  if (size_t k = Take(p, n)) return {k, base::Error()};
  if (n >= kReadBufferSize) {
    auto [k, err] = fd_ != nullptr ? ReadAround(p, n, true) : conn_.Read(p, n);
    if (k == 0) return {0, ShortRead(got, err)};
    return {k, base::Error()};
  }
  if (auto err = Fill()) return {0, ShortRead(got, err)};
  return {Take(p, n), base::Error()};
}

base::Result<size_t> bufferedReader::ReadNow(void* dst, size_t n, size_t got) {
  auto* p = static_cast<uint8_t*>(dst);
  size_t k = Take(p, n);
  if (k == n || fd_ == nullptr) return {k, base::Error()};
  auto [more, err] = ReadAround(p + k, n - k, false);
  // Once buffered bytes were taken, they are returned without the error, so the caller does not
  // lose them.
  if (more == 0 && err && k == 0) return {0, ShortRead(got, err)};
  return {k + more, base::Error()};
}

base::Result<size_t> bufferedReader::ReadAround(uint8_t* dst, size_t n, bool wait) {
  r_ = w_ = 0;
  iovec iov[2] = {{dst, n}, {buf_.get(), kReadBufferSize}};
  auto [k, err] = wait ? fd_->Readv(iov, 2) : fd_->ReadvNow(iov, 2);
  // The bytes past n landed in buf_: with n = 5000 and k = 5012, w_ becomes 12 and the caller is
  // told 5000.
  if (k > n) {
    w_ = k - n;
    k = n;
  }
  return {k, err};
}

base::Error bufferedReader::WaitReadable() {
  if (r_ < w_ || fd_ == nullptr) return base::Error();
  return fd_->WaitReadable();
}

base::Error bufferedReader::ReadFull(void* dst, size_t n) {
  auto* p = static_cast<uint8_t*>(dst);
  size_t got = 0;
  while (got < n) {
    auto [k, err] = ReadSome(p + got, n - got, got);
    if (err) return err;
    got += k;
  }
  return base::Error();
}

base::Error bufferedReader::Discard(size_t n) {
  size_t got = Take(nullptr, n);
  while (got < n) {
    // Fill reports an end as kEOF because it knows nothing of got; ShortRead turns that into
    // kErrUnexpectedEOF if bytes were already dropped.
    if (auto err = Fill()) return ShortRead(got, err);
    got += Take(nullptr, n - got);
  }
  return base::Error();
}

}  // namespace skein
