#pragma once
// The frame header of the multiplexer: the wire picture and the 12-byte header value.
//
// Frame header, 12 bytes, all fields big-endian:
//   0 version(1) | 1 type(1) | 2 flags(2) | 4 stream id(4) | 8 length(4)
//
//   type          stream id      length                               body
//   Data         0  the stream   body bytes that follow               exactly length bytes
//   WindowUpdate 1  the stream   bytes added to the send window (0 ok) none
//   Ping         2  0            opaque ping id, echoed in the reply  none
//   GoAway       3  0            GoAway code                          none
//
// A header is a plain value; it may be copied and used from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace skein {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtoVersion = 0;

// Byte offsets of the fields.
inline constexpr size_t kVersionOffset = 0;
inline constexpr size_t kTypeOffset = 1;
inline constexpr size_t kFlagsOffset = 2;
inline constexpr size_t kStreamIDOffset = 4;
inline constexpr size_t kLengthOffset = 8;

// Message types.
enum class MsgType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr uint8_t kMaxMsgType = 3;

// Flags, a bit set. SYN opens a stream (on Ping: a request); ACK acknowledges the opening (on
// Ping: a reply); FIN half-closes; RST resets.
inline constexpr uint16_t SYN = 0x1;
inline constexpr uint16_t ACK = 0x2;
inline constexpr uint16_t FIN = 0x4;
inline constexpr uint16_t RST = 0x8;

// GoAway codes, carried in the length field.
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

// The 12 header bytes themselves.
class header {
 public:
  header() { bytes_.fill(0); }

  uint8_t Version() const { return bytes_[kVersionOffset]; }
  // The raw type byte: a received header may carry a type that MsgType does not name.
  uint8_t MsgType() const { return bytes_[kTypeOffset]; }
  uint16_t Flags() const { return Get16(kFlagsOffset); }
  uint32_t StreamID() const { return Get32(kStreamIDOffset); }
  uint32_t Length() const { return Get32(kLengthOffset); }

  // Fills all five fields (the version with kProtoVersion).
  void encode(skein::MsgType type, uint16_t flags, uint32_t streamID, uint32_t length);

  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", all decimal.
  std::string String() const;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kHeaderSize; }

 private:
  uint16_t Get16(size_t at) const {
    return static_cast<uint16_t>((uint16_t{bytes_[at]} << 8) | bytes_[at + 1]);
  }
  uint32_t Get32(size_t at) const {
    return (uint32_t{bytes_[at]} << 24) | (uint32_t{bytes_[at + 1]} << 16) |
           (uint32_t{bytes_[at + 2]} << 8) | uint32_t{bytes_[at + 3]};
  }

  std::array<uint8_t, kHeaderSize> bytes_;
};

}  // namespace skein
