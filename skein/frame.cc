/*
 * Packs the five header fields into their 12 bytes, high byte first, and prints them through the
 * getters, so the text shows what the bytes hold.
 */
#include "skein/frame.h"

#include <fmt/format.h>

namespace skein {

void header::encode(skein::MsgType type, uint16_t flags, uint32_t streamID, uint32_t length) {
  bytes_[kVersionOffset] = kProtoVersion;
  bytes_[kTypeOffset] = static_cast<uint8_t>(type);
  bytes_[kFlagsOffset] = static_cast<uint8_t>(flags >> 8);
  bytes_[kFlagsOffset + 1] = static_cast<uint8_t>(flags);
  // The shift runs 24, 16, 8, 0: length 131072 is stored as 00 02 00 00.
  for (int i = 0; i < 4; i++) {
    bytes_[kStreamIDOffset + i] = static_cast<uint8_t>(streamID >> (24 - 8 * i));
    bytes_[kLengthOffset + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::string header::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(),
                     Flags(), StreamID(), Length());
}

}  // namespace skein
