/*
 * Takes the CRC-32 of a text with zlib and folds it into a non-negative int.
 */
#include "helper/hashcode/hashcode.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace hashcode {

namespace {

uint32_t Crc32(std::string_view text) {
  // This is the starting value, 0, which an empty text returns unchanged.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call; feed longer texts in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    uInt n = left > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max()
                                                      : static_cast<uInt>(left);
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

int FromCrc32(uint32_t crc) {
  int32_t v = static_cast<int32_t>(crc);
  if (v >= 0) return v;
  // Tested before the negation, which would overflow for this value.
  if (v == std::numeric_limits<int32_t>::min()) return 0;
  // 0xffffffff reads as -1 and gives 1, the same code as CRC 1.
  return -v;
}

int String(std::string_view text) { return FromCrc32(Crc32(text)); }

}  // namespace hashcode
