#pragma once
// Hash codes of texts, as the schema framework keys set members by them. The codes are stored
// by the host between runs, so they must never change: CRC-32 (IEEE) of the bytes, read as a
// signed 32-bit integer and made non-negative.
// Safe to call from any thread.

#include <cstdint>
#include <string_view>

namespace hashcode {

// The non-negative hash code of the text. A CRC whose signed reading is the lowest 32-bit
// integer has no positive counterpart and gives 0.
int String(std::string_view text);

// The sign rule alone: the code for a given CRC-32 value.
int FromCrc32(uint32_t crc);

}  // namespace hashcode
