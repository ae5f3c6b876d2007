#pragma once
// RPC message framing over one byte stream.
//
// Every message is two parts, header then body; a part is one length-prefixed CBOR item:
//
//   part := length:u32 big-endian || `length` bytes holding exactly one CBOR item
//
//   request  := part(RequestHeader)  part(argument)
//   response := part(ResponseHeader) part(reply, or null when Error is not empty)
//
// A part longer than kMaxPartSize is a framing error on both sides: the reader stops as it
// would on a header that does not decode. Writers send a message's two parts with one Write
// so that concurrent messages on one stream never interleave.
//
// Used by rpc::Server and rpc::Client; callable from any thread (the functions keep no state).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "rpc/codec.h"

namespace rpc {

inline constexpr size_t kPartLengthSize = 4;
inline constexpr size_t kMaxPartSize = size_t{64} << 20;  // 67108864 bytes

struct RequestHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
};

struct ResponseHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
};

// A part longer than kMaxPartSize was announced.
extern const base::Error kErrPartTooLong;

// Reads one part's item bytes. kEOF when the stream ended cleanly before the part,
// kErrUnexpectedEOF inside it, kErrPartTooLong for an over-long one; memory grows with the
// bytes that actually arrive, not with the announced length.
base::Result<std::string> ReadPart(base::Conn& conn);

// Appends one part (length prefix and item) to out; the item must not exceed kMaxPartSize.
void AppendPart(std::string& out, std::string_view item);

}  // namespace rpc

template <>
struct rpc::Codec<rpc::RequestHeader> : rpc::Record<rpc::RequestHeader> {
  static void Fields(rpc::Fields<rpc::RequestHeader>& f) {
    f("ServiceMethod", &rpc::RequestHeader::ServiceMethod);
    f("Seq", &rpc::RequestHeader::Seq);
  }
};

template <>
struct rpc::Codec<rpc::ResponseHeader> : rpc::Record<rpc::ResponseHeader> {
  static void Fields(rpc::Fields<rpc::ResponseHeader>& f) {
    f("ServiceMethod", &rpc::ResponseHeader::ServiceMethod);
    f("Seq", &rpc::ResponseHeader::Seq);
    f("Error", &rpc::ResponseHeader::Error);
  }
};
