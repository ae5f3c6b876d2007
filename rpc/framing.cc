/*
 * Reads and builds length-prefixed parts: ReadPart decodes the big-endian length, bounds it and
 * fills the item chunk by chunk, and AppendPart writes the same layout.
 */
#include "rpc/framing.h"

#include <algorithm>

namespace rpc {
namespace {

// Bytes read per step while a part arrives, so that an announced length costs memory only
// once its bytes are actually there.
constexpr size_t kReadChunk = size_t{1} << 20;

}  // namespace

const base::Error kErrPartTooLong = base::Error::New("rpc: message part longer than 67108864 bytes");

base::Result<std::string> ReadPart(base::Conn& conn) {
  unsigned char len[kPartLengthSize];
  if (base::Error err = base::ReadFull(conn, len, sizeof len)) return {std::string(), err};
  // Each shifted byte is widened first, since a promoted int would overflow for a first byte of
  // 0x80 or more.
  const size_t n = size_t{len[0]} << 24 | size_t{len[1]} << 16 | size_t{len[2]} << 8 | len[3];
  // Returns with the item's bytes still unread, so the stream is no longer at a part boundary.
  if (n > kMaxPartSize) return {std::string(), kErrPartTooLong};
  std::string item;
  while (item.size() < n) {
    const size_t have = item.size();
    const size_t step = std::min(kReadChunk, n - have);
    item.resize(have + step);
    if (base::Error err = base::ReadFull(conn, item.data() + have, step)) {
      // The prefix has already arrived, so an end of stream here falls inside the part.
      return {std::string(), err == base::kEOF ? base::kErrUnexpectedEOF : err};
    }
  }
  return {std::move(item), base::Error()};
}

void AppendPart(std::string& out, std::string_view item) {
  const size_t n = item.size();
  const char len[kPartLengthSize] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                     static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(len, sizeof len);
  out.append(item.data(), item.size());
}

}  // namespace rpc
